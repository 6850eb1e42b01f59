// The tool pages in Chromium against one real core and the real MLX worker on
// the generated tiny model: monitoring and cache show the machine's /proc
// figures and the real cache layers, clearing L3 lowers its bytes, a batch, a
// preheat, simulated and real load tests and the auto-tune run through, and the
// usage page shows history seeded into the SQLite file before the core started
// and empties it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { invokeFromPage, keepTexts, launchBrowser, makeHome, openPage, passWizard, runCases, screenshotPath, startCore } from './support.mjs';

const WAIT = { timeout: 60_000 };
// Loading verifies the model with a real inference; runs on it take a while.
const MODEL_WAIT = { timeout: 300_000 };
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const TINY_ID = 'org/tiny-0.5b-mlx';
const DAY_MS = 86_400_000;
const WEEK_MS = 7 * DAY_MS;

// Fake file-manager tools on the core's PATH: each call is one line in `calls`.
function fakeRevealTools(home) {
  const bin = path.join(home, 'fake-bin');
  const calls = path.join(home, 'reveal-calls.txt');
  fs.mkdirSync(bin, { recursive: true });
  for (const tool of ['gdbus', 'dbus-send', 'xdg-open']) {
    const file = path.join(bin, tool);
    fs.writeFileSync(file, `#!/bin/sh\necho "${tool} $*" >> '${calls}'\n`);
    fs.chmodSync(file, 0o755);
  }
  return { bin, calls };
}

// History of past weeks, written as rows before the core starts: chat turns of
// two model families, autonomy events and the steps of one upgrade.
function seedHistory(dbFile, now) {
  const turns = [];
  for (let i = 0; i < 25; i += 1) {
    const started = now - (i % 3) * WEEK_MS - (i + 1) * 60_000;
    const family = i % 5 === 0 ? 'llama-3.2-1b-instruct' : 'qwen2.5-0.5b-instruct';
    const ok = i % 4 !== 1;
    turns.push([`seed-turn-${String(i).padStart(2, '0')}`, family, started, started + 400 + i * 100, 400 + i * 100, 20, ok ? 30 : 0, ok ? 50 : 20, 128, ok ? 1 : 0, ok ? null : 'inference timeout', ok ? `answer ${i}` : '']);
  }
  const script = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
seed = json.loads(sys.stdin.read())
db.executemany('INSERT INTO usage_analytics_turn (id, model_id, started_at_ms, finished_at_ms, duration_ms, prompt_tokens_est, completion_tokens_est, total_tokens_est, max_tokens, success, error, reply_preview) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)', seed['turns'])
db.execute('UPDATE usage_analytics_totals SET total_requests = ?, total_errors = ?, total_prompt_tokens_est = ?, total_completion_tokens_est = ? WHERE id = 1', seed['totals'])
db.executemany('INSERT INTO autonomy_event (model_id, model_family, event_type, trigger_reason, error_class, best_generation_tps, degrade_level, details_json, created_at_ms) VALUES (?,?,?,?,?,?,?,?,?)', seed['autonomy'])
db.executemany('INSERT INTO upgrade_event (upgrade_id, model_family, phase, status, detail_json, created_at_ms) VALUES (?,?,?,?,?,?)', seed['upgrades'])
db.commit()
`;
  const seed = {
    turns,
    totals: [1234567, 6, 500, 750],
    autonomy: [
      ['tuner-only-model', 'phi', 'retune_scheduled', 'p95', null, null, null, null, now - WEEK_MS],
      ['tuner-only-model', 'phi', 'retune_succeeded', 'p95', null, 12.5, null, null, now - WEEK_MS + 1000],
      ['tuner-only-model', 'phi', 'degrade_applied', null, 'memory', null, 1, null, now - 2 * WEEK_MS],
    ],
    upgrades: [
      ['upg-seeded-1', 'qwen', 'preflight', 'passed', null, now - 2 * DAY_MS],
      ['upg-seeded-1', 'qwen', 'canary', 'rollback', null, now - DAY_MS],
    ],
  };
  execFileSync('python3', ['-c', script, dbFile], { input: JSON.stringify(seed) });
}

const home = makeHome();
const reveal = fakeRevealTools(home);
execFileSync(process.env.NORVIX_TEST_PYTHON, [path.join(repo, 'tests/support/make_tiny_model.py'), path.join(home, 'Downloads/Norvix/models', TINY_ID.replace('/', '__'))], {
  stdio: ['ignore', 'ignore', 'inherit'],
});
const env = {
  PATH: `${reveal.bin}:${process.env.PATH}`,
  VESMAR_MLX_WORKER_SCRIPT: path.join(repo, 'resources/python/mlx_ipc_worker.py'),
  VESMAR_MLX_SCRIPT: path.join(repo, 'resources/python/mlx_ipc_chat.py'),
  VESMAR_ACTIVATION_KV_SLACK_MB: '512',
  VESMAR_MODEL_PATH: undefined,
};

// A first start creates the database; the history goes in while no core runs.
const first = await startCore({ home, env });
await first.stop();
const dbFile = path.join(home, '.local/share/com.norvix/app_state.db');
assert.ok(fs.existsSync(dbFile), `no database at ${dbFile}`);
seedHistory(dbFile, Date.now());

const core = await startCore({ home, env });
const browser = await launchBrowser();
let page;

const heading = () => page.locator('.page-title');
async function goTo(id, title) {
  await page.locator(`.nav-item[data-page=${id}]`).click();
  await page.locator('.page-title', { hasText: title }).waitFor(WAIT);
}
const toast = (title) => page.getByTestId('toast').filter({ hasText: title });
const textOf = (locator) => locator.textContent().then((text) => (text ?? '').trim());

// The figures as the monitoring page writes them: whole MiB below 1024, else GiB.
function mibText(mib) {
  return mib < 1024 ? `${Math.round(mib)} MiB` : `${(mib / 1024).toFixed(2)} GiB`;
}
function meminfoMib(field) {
  const line = fs.readFileSync('/proc/meminfo', 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) / 1024;
}
// The L3 card's counted bytes, read back from its "B/KB/MB/GB" text.
function l3BytesInPage() {
  const figure = [...document.querySelectorAll('[data-testid=cache-layer-l3] .figure')].find((f) =>
    f.querySelector('.figure-label').textContent.includes('已统计大小'),
  );
  const [value, unit] = figure.querySelector('.figure-value').textContent.split(' ');
  return Number(value) * { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }[unit];
}
const l3Bytes = () => page.evaluate(l3BytesInPage);
function waitForL3Bytes(predicate, limit = 0) {
  return page.waitForFunction(
    ({ read, test, limit }) => new Function(`return (${test})`)()(new Function(`return (${read})`)()(), limit),
    { read: l3BytesInPage.toString(), test: predicate.toString(), limit },
    WAIT,
  );
}

// Each page, its title and an element that shows it has drawn.
const PAGES = [
  ['batch', '批处理', 'batch-stats'],
  ['preheat', '模型预热', 'preheat-status'],
  ['cache', '模型缓存', 'cache-layer-l3'],
  ['monitoring', '运行监控', 'monitor-memory'],
  ['usage', '使用分析', 'usage-range'],
  ['perf', '性能测试', 'perf-start'],
];

try {
  await runCases([
    [
      'the shell opens once onboarding is done',
      async () => {
        page = await openPage(browser, core);
        await passWizard(page, WAIT);
        await heading().waitFor(WAIT);
      },
    ],
    [
      'the tiny model loads on the models page and becomes the chat model',
      async () => {
        // The start-up fills the KV-cache preferences from this machine's
        // defaults once: below 48 GiB 4 bits in groups of 64 from the first
        // token (set here as such on a larger machine). Groups of 64 do not fit
        // the tiny model's 32-wide heads: the worker uses 32 and the load says so.
        await page.waitForFunction(() => localStorage.getItem('vesmar-mlx-ipc-hw-autofill-v1') !== null, null, WAIT);
        const prefs = await invokeFromPage(page, 'set_mlx_ipc_prefs', { kvBits: 4, kvGroupSize: 64, quantizedKvStart: 0 });
        assert.equal(prefs.ok, true, JSON.stringify(prefs));
        await goTo('models', '模型管理');
        const card = page.getByTestId('library-model').filter({ hasText: TINY_ID });
        await card.waitFor(WAIT);
        await card.getByRole('button', { name: '加载模型' }).click();
        const loaded = toast('模型已加载');
        await loaded.waitFor(MODEL_WAIT);
        assert.match(await textOf(loaded), /KV 缓存量化分组大小 64 不适用于该模型的注意力头维度 32.*已改用分组大小 32。/);
        await page.screenshot({ path: screenshotPath('tools-model-loaded-kv-dark') });
      },
    ],
    [
      'a batch of the three sample prompts completes on the tiny model with new statistics',
      async () => {
        await goTo('batch', '批处理');
        await page.getByRole('heading', { level: 2, name: '批处理推理', exact: true }).waitFor(WAIT);
        await page.getByTestId('batch-samples').click();
        await page.getByTestId('batch-run').click();
        await toast('批处理完成: 3/3').waitFor(MODEL_WAIT);
        assert.deepEqual(await page.getByTestId('batch-item').evaluateAll((items) => items.map((i) => i.dataset.status)), ['completed', 'completed', 'completed']);
        assert.equal(await textOf(page.getByTestId('batch.statTotal')), '3');
        assert.equal(await textOf(page.getByTestId('batch.statOk')), '3');
        await page.screenshot({ path: screenshotPath('tools-batch-dark') });
      },
    ],
    [
      'preheating the chat model ends "已完成"',
      async () => {
        await goTo('preheat', '模型预热');
        await page.getByTestId('preheat-start').click();
        await toast('模型预热成功').waitFor(MODEL_WAIT);
        assert.equal(await textOf(page.getByTestId('preheat-status-text')), '已完成');
        // The CPU backend reserves nothing, and the page says so in its own words.
        assert.match(await textOf(page.getByTestId('preheat-status')), /内存预占\s*0 \/ \d+ MB（CPU 后端没有可预占的常驻内存）/);
        assert.doesNotMatch(await textOf(page.getByTestId('preheat-status')), /Metal|wired/);
        await page.screenshot({ path: screenshotPath('tools-preheat-dark') });
      },
    ],
    [
      'monitoring shows the machine figures from /proc and the three cache layers',
      async () => {
        await goTo('monitoring', '运行监控');
        const memory = page.getByTestId('monitor-memory');
        await memory.waitFor(WAIT);
        assert.match(await textOf(memory), new RegExp(`共 ${mibText(meminfoMib('MemTotal')).replace('.', '\\.')}`));
        const system = await textOf(page.getByTestId('monitor-system'));
        assert.ok(system.includes(os.hostname()), system);
        assert.ok(system.includes(os.release()), system);
        assert.ok(system.includes(`${os.cpus().length} 逻辑`), system);
        // The memory card that stands for the GPU carries the memory figures on this platform.
        assert.match(await textOf(page.getByTestId('monitor-gpu')), /GiB|MiB/);
        for (const id of ['l1', 'l2', 'l3']) await page.getByTestId(`cache-layer-${id}`).waitFor(WAIT);
        const swapTotal = meminfoMib('SwapTotal');
        if (swapTotal > 0) assert.match(await textOf(page.getByTestId('monitor-swap')), new RegExp(mibText(swapTotal).replace('.', '\\.')));
        // The CPU card compares against the previous sample once a second one arrives.
        await page.getByTestId('monitor-refresh').click();
        await page.getByTestId('monitor-cpu').filter({ hasText: '相对上一采样点' }).waitFor(WAIT);
        await page.screenshot({ path: screenshotPath('tools-monitoring-dark') });
      },
    ],
    [
      'the cache page shows each layer with its path; clearing L3 lowers its bytes; a folder is revealed',
      async () => {
        await goTo('cache', '模型缓存');
        const l3 = page.getByTestId('cache-layer-l3');
        await l3.waitFor(WAIT);
        const l3Path = await textOf(l3.locator('.layer-path code').first());
        assert.ok(l3Path.startsWith(home), l3Path);
        fs.mkdirSync(l3Path, { recursive: true });
        fs.writeFileSync(path.join(l3Path, 'filler.bin'), Buffer.alloc(300 * 1024, 7));
        // The shell refreshes the statistics every five seconds.
        await waitForL3Bytes((bytes) => bytes >= 300 * 1024);
        const before = await l3Bytes();
        await page.screenshot({ path: screenshotPath('tools-cache-dark') });

        await page.getByTestId('cache-clear-l3').click();
        await page.getByTestId('toast').filter({ hasText: '缓存已清空' }).waitFor(WAIT);
        await waitForL3Bytes((bytes, limit) => bytes < limit, before);
        assert.equal(fs.existsSync(path.join(l3Path, 'filler.bin')), false);

        await l3.getByRole('button', { name: '在文件管理器中打开' }).first().click();
        await page.getByTestId('toast').filter({ hasText: '已在文件管理器中打开' }).waitFor(WAIT);
        const calls = fs.readFileSync(reveal.calls, 'utf8').trim().split('\n');
        assert.deepEqual(calls, [`xdg-open ${l3Path}`]);
      },
    ],
    [
      'a simulated load test shows its progress, then the report, charts and concurrency hint',
      async () => {
        await goTo('perf', '性能测试');
        await page.getByTestId('perf-mode-simulated').check();
        await page.getByLabel('并发数').fill('2');
        await page.getByLabel('请求总数').fill('30');
        const progress = await keepTexts(page, 'perf-progress');
        await page.getByTestId('perf-start').click();
        const report = page.getByTestId('perf-report');
        await report.waitFor(WAIT);
        const shown = await progress();
        assert.ok(shown.some((text) => /(预热|测量) \d+\/\d+ · 总体 \d+\/32 · \d+%/.test(text)), JSON.stringify(shown));
        await page.getByTestId('toast').filter({ hasText: '压测完成' }).waitFor(WAIT);
        assert.equal(await page.getByTestId('perf-progress').count(), 0);
        const text = await textOf(report);
        assert.match(text, /30 \/ 30/);
        assert.match(text, /配置并发2/);
        assert.equal(await page.locator('.perf-page svg.chart').count(), 3);
        assert.ok(['ok', 'moderate', 'stress'].includes(await page.getByTestId('perf-hint').getAttribute('data-verdict')));
        await page.getByRole('button', { name: '显示样本表' }).click();
        assert.equal(await page.getByTestId('perf-samples').locator('tbody tr').count(), 30);
        await page.getByTestId('perf-hint').scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshotPath('tools-perf-dark') });
      },
    ],
    [
      'a real three-request load test on the tiny model reports, and the auto-tune reports the speed alone',
      async () => {
        await page.getByTestId('perf-mode-mlx').check();
        await page.getByLabel('并发数').fill('1');
        await page.getByLabel('请求总数').fill('3');
        await page.getByLabel('预热请求').fill('0');
        await page.getByLabel('最大输出令牌').fill('48');
        // Three requests on the tiny model take well under a second and may
        // finish between two looks: the progress lines are kept as they come.
        const progress = await keepTexts(page, 'perf-progress');
        await page.getByTestId('perf-start').click();
        await page.getByTestId('perf-report').filter({ hasText: '成功 / 总数3 / 3' }).waitFor(MODEL_WAIT);
        await page.getByTestId('perf-progress').waitFor({ state: 'detached', ...MODEL_WAIT });
        const shown = await progress();
        assert.ok(shown.some((text) => /\d+%/.test(text)), JSON.stringify(shown));

        const tuning = await keepTexts(page, 'perf-autotune-progress');
        await page.getByTestId('perf-autotune').click();
        await page.getByTestId('perf-autotune-result').waitFor(MODEL_WAIT);
        const steps = await tuning();
        // MLX on Linux ignores the CPU thread count: one run, and no thread count
        // named. That run may end between two looks, so no progress line at all
        // is as good as "进度 1/1"; any other count is not.
        assert.ok(steps.every((text) => /^进度 1\/1$/.test(text)), JSON.stringify(steps));
        assert.match(await textOf(page.getByTestId('perf-autotune-result')), /线程数不影响速度.*生成速度约 \d+\.\d\d tokens\/s · 已写入模型配置/);
        await page.getByTestId('perf-autotune-result').scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshotPath('tools-perf-tuned-dark') });
        // The result already shown follows the language switch, in words and units.
        await page.getByTestId('language-toggle').click();
        await page.getByTestId('perf-autotune-result').getByText(/measured \d+\.\d\d tokens\/s · written to the profile/).waitFor(WAIT);
        await page.getByTestId('perf-autotune-result').evaluate((element) => element.scrollIntoView({ block: 'center' }));
        await page.screenshot({ path: screenshotPath('tools-perf-tuned-en') });
        await page.getByTestId('language-toggle').click();
        await page.getByTestId('perf-autotune-result').getByText(/已写入模型配置/).waitFor(WAIT);
      },
    ],
    [
      'a load test and an auto-tune whose every run fails say so with the first failure as the reason',
      async () => {
        const notAModel = path.join(home, 'not-a-model');
        fs.mkdirSync(notAModel, { recursive: true });
        await page.getByTestId('perf-model-path').fill(notAModel);
        await page.getByTestId('perf-start').click();
        const failed = toast('压测失败：3 个请求全部失败');
        await failed.waitFor(MODEL_WAIT);
        assert.match(await textOf(failed), /config\.json/);
        assert.equal(await page.getByTestId('perf-hint').count(), 0);
        await page.screenshot({ path: screenshotPath('tools-perf-all-failed-dark') });

        // Auto-tune measures the chat model at its own folder, whatever the
        // load test's path: with that folder's config.json gone every run fails.
        const config = path.join(home, 'Downloads/Norvix/models', TINY_ID.replace('/', '__'), 'config.json');
        fs.renameSync(config, `${config}.away`);
        try {
          await page.getByTestId('perf-autotune').click();
          const tuneFailed = toast('全部基准运行失败，首次运行的原因：');
          await tuneFailed.waitFor(MODEL_WAIT);
          assert.match(await textOf(tuneFailed), /config\.json/);
          await page.screenshot({ path: screenshotPath('tools-perf-tune-failed-dark') });
        } finally {
          fs.renameSync(`${config}.away`, config);
        }
        await page.getByTestId('perf-model-path').fill('');
      },
    ],
    [
      'usage shows the seeded weeks, upgrade steps, totals and turns; clearing the history empties them',
      async () => {
        await goTo('usage', '使用分析');
        // The 25 seeded turns and the three of the batch above.
        await page.getByTestId('usage-range').filter({ hasText: '共 28 条' }).waitFor(WAIT);
        assert.equal(await textOf(page.getByTestId('usage-range')), '第 1–20 条，共 28 条');
        assert.equal(await page.getByTestId('usage-turn').count(), 20);
        const tinyTurns = () => page.getByTestId('usage-turn').filter({ hasText: TINY_ID }).count();
        const firstPage = await tinyTurns();
        await page.getByRole('button', { name: '下一页' }).click();
        assert.equal(await textOf(page.getByTestId('usage-range')), '第 21–28 条，共 28 条');
        assert.equal(firstPage + (await tinyTurns()), 3);
        assert.match(await textOf(page.getByTestId('usage-totals')), /1,234,570/);

        const upgrades = await textOf(page.getByTestId('usage-upgrades'));
        for (const text of ['upg-seeded-1', '预检', '通过', '灰度', '回滚']) assert.ok(upgrades.includes(text), upgrades);

        // Turns of three weeks for the qwen family; the tuner-only family has
        // weeks without requests and still draws.
        const qwen = page.locator('[data-testid^=usage-family-]', { hasText: 'qwen' });
        await qwen.waitFor(WAIT);
        assert.equal(await qwen.getByTestId('usage-week').count(), 3);
        const phi = page.getByTestId('usage-family-phi');
        assert.equal(await phi.getByTestId('usage-week').count(), 2);
        // The anomaly class in the UI's words.
        assert.match(await textOf(phi), /内存不足: 1/);
        const widths = await phi.locator('.week-bar').evaluateAll((bars) => bars.map((b) => b.style.width));
        assert.deepEqual(widths, ['3%', '3%']);
        await page.screenshot({ path: screenshotPath('tools-usage-dark') });

        await page.getByTestId('usage-clear').click();
        await page.getByTestId('usage-range').filter({ hasText: '共 0 条' }).waitFor(WAIT);
        assert.equal(await textOf(page.getByTestId('usage-range')), '第 0–0 条，共 0 条');
        assert.equal(await page.getByTestId('usage-turn').count(), 0);
        assert.doesNotMatch(await textOf(page.getByTestId('usage-totals')), /1,234,5/);
        const rows = execFileSync('python3', ['-c', 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM usage_analytics_turn").fetchone()[0])', dbFile]);
        assert.equal(String(rows).trim(), '0');
      },
    ],
    [
      'every tool page in the light theme',
      async () => {
        await page.getByTestId('theme-toggle').click();
        assert.deepEqual(await page.evaluate(() => [...document.documentElement.classList]), ['light']);
        for (const [id, title, drawn] of PAGES) {
          await goTo(id, title);
          await page.getByTestId(drawn).waitFor(WAIT);
          await page.evaluate(() => document.querySelectorAll('.toast-close').forEach((button) => button.click()));
          await page.getByTestId('toast').first().waitFor({ state: 'detached', ...WAIT });
          await page.screenshot({ path: screenshotPath(`tools-${id}-light`) });
        }
      },
    ],
  ]);
} finally {
  await browser.close();
  await core.stop();
}
