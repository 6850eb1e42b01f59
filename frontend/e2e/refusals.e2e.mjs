// What the window says when memory is short or the worker is busy, in
// Chromium against the real core, in both languages: the discover page's
// memory warnings (the core's check of each result), a load refused for a
// need no amount of freed memory could meet, whose dialog stays while another
// load finishes, and a preheat behind a worker busy with a chat.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { hubCoreEnv, publishTinyModel, startHub, tinyModelDir } from './hub_fixture.mjs';
import { commandValue, invokeFromPage, launchBrowser, makeTempDir, openShell, pollUntil, prefsFilledEarlier, runCases, screenshotPath, searchHub, startCore, toEnglish } from './support.mjs';

const WAIT = { timeout: 60_000 };
// Loading verifies the model with a real inference.
const LOAD_WAIT = { timeout: 300_000 };
const root = path.resolve(import.meta.dirname, '../..');

// This machine's memory as the core reads it, and the budget rule of a load
// (the MLX limit's share, capped by the memory kept for the system).
const TOTAL = Math.floor(os.totalmem() / 1048576);
const budgetAt = (fraction) => Math.max(Math.min(TOTAL - Math.min(TOTAL - 512, Math.max(Math.ceil(TOTAL * 0.12), 4096)), Math.floor(fraction * TOTAL)), 512);
// A load may take 82 % of the memory free, so never more than this.
const FREE_REACH = Math.floor(TOTAL * 0.82);
// The tiny model counts 1000 MiB (its name's 0.5b); a runtime slack that puts
// its need between FREE_REACH and the budget at the default 90 % limit, when
// this machine has such a gap.
const GAP_NEED = FREE_REACH + 1 + Math.floor((budgetAt(0.9) - FREE_REACH - 1) / 2);
const GAP_SLACK = GAP_NEED - 1000;
const HAS_GAP = budgetAt(0.9) > FREE_REACH && GAP_SLACK >= 512 && GAP_SLACK <= 131072;

function addToLibrary(home, repo) {
  const folder = path.join(home, 'Downloads/Norvix/models', repo.replace('/', '__'));
  fs.mkdirSync(folder, { recursive: true });
  for (const name of fs.readdirSync(tinyModelDir())) fs.copyFileSync(path.join(tinyModelDir(), name), path.join(folder, name));
}

// The fake worker scripts, the resident one on; "hold TAG" in a prompt holds
// the worker until the test releases TAG in `holds`.
function fakeWorkers(holds) {
  return {
    VESMAR_MLX_WORKER_SCRIPT: path.join(root, 'tests/support/fake_mlx_worker.py'),
    VESMAR_MLX_SCRIPT: path.join(root, 'tests/support/fake_mlx_chat.py'),
    VESMAR_MLX_RESIDENT: undefined,
    VESMAR_MODEL_PATH: undefined,
    FAKE_HOLD_DIR: holds,
  };
}

const browser = await launchBrowser();
let page;
const cores = [];
const nav = (id) => page.locator(`.nav-item[data-page=${id}]`).click();
const toast = (title) => page.locator('.toast-title', { hasText: title });
const card = (repo) => page.getByTestId('library-model').filter({ hasText: repo });


try {
  await runCases([
    [
      'discover warns by the check a load would fail: this machine, the MLX limit; a small repository fits',
      async () => {
        const hub = await startHub();
        for (const repo of ['org/tiny-0.5b-mlx', 'org/mid-14b-mlx', 'org/huge-120b-mlx']) await publishTinyModel(hub, repo);
        const core = await startCore({ env: { ...hubCoreEnv(hub), VESMAR_ACTIVATION_KV_SLACK_MB: undefined } });
        cores.push(core);
        page = await openShell(browser, core, WAIT, { initScript: prefsFilledEarlier });
        // The lowest limit, 50 % of this machine, as the settings page keeps
        // it: the page's start pushes the stored limit to the core.
        await page.evaluate(() => {
          const doc = JSON.parse(localStorage.getItem('vesmar-settings') ?? '{}');
          localStorage.setItem('vesmar-settings', JSON.stringify({ ...doc, mlxMetalMemoryPoolFraction: 0.5 }));
        });
        await page.reload();
        await page.locator('.nav-item').first().waitFor(WAIT);
        await pollUntil(
          async () => (await commandValue(page, 'get_mlx_metal_memory_pool_fraction')) === 0.5,
          WAIT,
          () => 'the MLX memory limit did not become 50 %',
        );
        const status = await commandValue(page, 'get_system_status');
        assert.equal(status.memory_total_mb, TOTAL, 'the core reads another total');
        await nav('discover');
        await searchHub(page, 'mlx');
        const result = (repo) => page.locator(`[data-testid=hub-result][data-repo="${repo}"]`);
        await result('org/huge-120b-mlx').waitFor(WAIT);
        // 78000 MiB and the 4096 MiB slack: more than any machine of these tests gives a model.
        assert.match(await result('org/huge-120b-mlx').getByTestId('memory-warning').innerText(), /含运行余量 4\.0 GiB），本机最多可供模型使用 [\d.]+ GiB，放不下该模型/);
        // 9500 + 4096 MiB are more than half of a machine below 27 GiB allows.
        if (budgetAt(0.5) < 13596) {
          assert.match(await result('org/mid-14b-mlx').getByTestId('memory-warning').innerText(), /超过「MLX 内存上限」50% 的加载预算 [\d.]+ GiB/);
        }
        if (Math.floor(status.memory_available_mb * 0.82) >= 5096 + 512) {
          assert.equal(await result('org/tiny-0.5b-mlx').getByTestId('memory-warning').count(), 0);
        }
        await page.screenshot({ path: screenshotPath('refusals-discover-zh') });
        await toEnglish(page, WAIT);
        assert.match(await result('org/huge-120b-mlx').getByTestId('memory-warning').innerText(), /including the 4\.0 GiB runtime allowance\); this machine can give a model at most [\d.]+ GiB, so it does not fit/);
        await page.screenshot({ path: screenshotPath('refusals-discover-en') });
        await page.getByTestId('language-toggle').click();
        await page.close();
        await core.stop();
        hub.stop();
      },
    ],
    [
      'a load needing more than 82 % of all memory says so, advising nothing impossible; its dialog stays while another load finishes',
      async () => {
        if (!HAS_GAP) {
          console.log(`# skipped: ${TOTAL} MiB leave no need between a load's free-memory reach and its budget`);
          return;
        }
        const holds = makeTempDir('norvix-e2e-holds-');
        const core = await startCore({
          env: {
            ...fakeWorkers(holds),
            // Every test inference waits until this test releases it.
            FAKE_WORKER_CONTENT: 'hold verify',
            // With the other model's 1000 MiB the tiny model's need falls in the gap.
            VESMAR_ACTIVATION_KV_SLACK_MB: String(GAP_SLACK - 1000),
          },
        });
        cores.push(core);
        addToLibrary(core.home, 'org/tiny-0.5b-mlx');
        // A rerank model's runtime slack is at most 1024 MiB: this one loads.
        addToLibrary(core.home, 'org/tiny-rerank-0.5b-mlx');
        page = await openShell(browser, core, WAIT, { initScript: prefsFilledEarlier });
        await nav('models');
        await card('org/tiny-rerank-0.5b-mlx').getByRole('button', { name: '加载模型' }).click();
        await pollUntil(() => fs.existsSync(path.join(holds, 'held-verify')), WAIT, () => 'the first load did not reach its test inference');
        await card('org/tiny-0.5b-mlx').getByRole('button', { name: '加载模型' }).click();
        const dialog = page.getByRole('dialog', { name: '模型加载失败' });
        await dialog.waitFor(WAIT);
        const refusal = await dialog.locator('pre').innerText();
        assert.match(refusal, new RegExp(`即使本机 ${TOTAL} MiB 内存全部空闲，可用于加载的也只有约 ${FREE_REACH} MiB（其 82%）`));
        // Memory to free is advised only where the machine has that much.
        for (const [, mib] of refusal.matchAll(/直到可用内存约 (\d+) MiB/g)) assert.ok(Number(mib) <= TOTAL, refusal);
        assert.match(refusal, /(请|，或)选用更小的权重，以免内存耗尽导致系统 OOM。$/);
        // The other load ends while the refusal is shown: the dialog stays.
        fs.writeFileSync(path.join(holds, 'release-verify'), '');
        await toast('模型已加载').waitFor(WAIT);
        assert.equal(await dialog.isVisible(), true, 'the refusal closed when the other load finished');
        await page.screenshot({ path: screenshotPath('refusals-load-dialog-zh') });
        await dialog.getByRole('button', { name: '关闭' }).click();
        await dialog.waitFor({ state: 'hidden', ...WAIT });
        await toEnglish(page, WAIT);
        await nav('models');
        await card('org/tiny-0.5b-mlx').getByRole('button', { name: 'Load model' }).click();
        const english = page.getByRole('dialog', { name: 'Model failed to load' });
        await english.waitFor(WAIT);
        const text = await english.locator('pre').innerText();
        assert.match(text, new RegExp(`even with all of this machine's ${TOTAL} MiB free, a load may take only about ${FREE_REACH} MiB \\(82% of it\\)`, 'i'));
        for (const [, mib] of text.matchAll(/until about (\d+) MiB of memory is free/g)) assert.ok(Number(mib) <= TOTAL, text);
        await page.screenshot({ path: screenshotPath('refusals-load-dialog-en') });
        await page.close();
        await core.stop();
      },
    ],
    [
      'a preheat behind a worker busy with a chat says so in the window\'s language',
      async () => {
        const holds = makeTempDir('norvix-e2e-holds-');
        const core = await startCore({
          env: { ...fakeWorkers(holds), VESMAR_DESKTOP_WORKER_WAIT_SECS: '1' },
        });
        cores.push(core);
        addToLibrary(core.home, 'org/tiny-0.5b-mlx');
        page = await openShell(browser, core, WAIT, { initScript: prefsFilledEarlier });
        await nav('models');
        await card('org/tiny-0.5b-mlx').getByRole('button', { name: '加载模型' }).click();
        await toast('模型已加载').waitFor(LOAD_WAIT);
        // A chat that holds the resident worker until released.
        const chat = invokeFromPage(page, 'chat_completion', {
          messages: [{ role: 'user', content: 'hold busy' }],
          modelId: 'org/tiny-0.5b-mlx',
          thinkingMode: null,
          maxTokensOverride: null,
        });
        await pollUntil(() => fs.existsSync(path.join(holds, 'held-busy')), WAIT, () => 'the chat did not hold the worker');
        await nav('preheat');
        await page.getByTestId('preheat-start').click();
        await page.getByTestId('preheat-status-text').filter({ hasText: '失败' }).waitFor(WAIT);
        const busy = '常驻推理进程一直在处理其他请求，等待 1 秒后放弃；请稍后重试';
        await toast(busy).waitFor(WAIT);
        const status = await page.getByTestId('preheat-status').innerText();
        assert.match(status, new RegExp(busy));
        assert.doesNotMatch(status, /worker_busy|初始化失败|the resident worker/);
        await page.screenshot({ path: screenshotPath('refusals-preheat-busy-zh') });
        await toEnglish(page, WAIT);
        await nav('preheat');
        const english = await page.getByTestId('preheat-status').innerText();
        assert.match(english, /The resident worker stayed busy with other requests for 1 s; try again later/);
        assert.doesNotMatch(english, /worker_busy|推理|常驻/);
        await page.screenshot({ path: screenshotPath('refusals-preheat-busy-en') });
        fs.writeFileSync(path.join(holds, 'release-busy'), '');
        assert.equal((await chat).ok, true);
        await page.close();
        await core.stop();
      },
    ],
  ]);
} finally {
  if (process.exitCode && page && !page.isClosed()) await page.screenshot({ path: screenshotPath('refusals-failure') });
  await browser.close();
  for (const core of cores) await core.stop();
}
