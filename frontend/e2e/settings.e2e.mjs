// The settings page in Chromium against the real core: what Save sends and
// what the core keeps across a restart, the document moved from the browser,
// reset, recovery, upgrade safety (the preflight on the real environment and
// on one without its worker script, the canary and the rollback as the page
// shows them), language and theme, a core gone before Save, and environment
// repair when no package index can be reached.
import assert from 'node:assert/strict';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { commandValue, launchBrowser, openPage, runCases, screenshotPath, startCore, unreachableIndexEnv } from './support.mjs';

const WAIT = { timeout: 60_000 };
const SETTINGS_KEY = 'vesmar-settings';



// A command sent by this process, with no page loaded: the final {ok, value}.
function invokeDirect(core, cmd, args = {}) {
  const origin = core.url.replace(/\/$/, '');
  return new Promise((resolve, reject) => {
    const req = http.request(
      `${origin}/invoke`,
      {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Norvix-Token': core.token, Origin: origin },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => {
          const lines = text.trim().split('\n');
          resolve(res.statusCode === 200 ? JSON.parse(lines[lines.length - 1]) : { ok: false, value: text });
        });
      },
    );
    req.on('error', reject);
    req.end(JSON.stringify({ cmd, args }));
  });
}

// A page on the shell (onboarding marked done) showing the settings page.
async function openSettings(browser, core, options) {
  const page = await openPage(browser, core, options);
  await commandValue(page, 'set_onboarding_completed', { done: true });
  await page.reload();
  await gotoSettings(page);
  return page;
}

async function gotoSettings(page) {
  await page.getByRole('navigation').getByText('系统设置').click();
  await page.getByTestId('settings-page').waitFor(WAIT);
}

// Types into a number field and leaves it, so the page converts the entry.
async function enter(page, testId, text) {
  const field = page.getByTestId(testId);
  await field.fill(text);
  await field.blur();
}

// Waits until the upgrade block shows this state (the page reads it every 4 s).
async function waitForUpgrade(page, expected) {
  const shown = () =>
    page.evaluate(() =>
      Object.fromEntries(
        ['completion', 'status', 'stage', 'error'].map((key) => [
          key,
          document.querySelector(`[data-testid=upgrade-${key}]`)?.textContent ?? null,
        ]),
      ),
    );
  const deadline = Date.now() + WAIT.timeout;
  let last;
  while (Date.now() < deadline) {
    last = await shown();
    if (JSON.stringify(last) === JSON.stringify(expected)) return;
    await page.waitForTimeout(200);
  }
  assert.deepEqual(last, expected);
}

// Scrolls the upgrade state into the middle of the view.
async function showUpgrade(page) {
  await page.getByTestId('upgrade-error').evaluate((element) => element.scrollIntoView({ block: 'center' }));
}

// The upgrade log's first row with this phase and status (the core's names;
// the cells show their texts).
function logRow(page, phase, status) {
  return page
    .getByTestId('upgrade-log')
    .locator('tbody tr')
    .filter({ has: page.locator(`td[data-phase="${phase}"]`) })
    .filter({ has: page.locator(`td[data-status="${status}"]`) })
    .first();
}

const browser = await launchBrowser();
const core = await startCore();
let current = core;
let page;

try {
  await runCases([
    [
      'with no document in the core, the browser copy is stored there unchanged and its "Tsinghua" goes out as "HF-Mirror"',
      async () => {
        page = await openPage(browser, current);
        await commandValue(page, 'set_onboarding_completed', { done: true });
        // The first start's autofill writes the browser copy; wait for it so the copy below stays as written.
        await page.waitForFunction(() => localStorage.getItem('vesmar-mlx-ipc-hw-autofill-v1') === '1', null, WAIT);
        const copy = '{"download": {"preferred_mirror": "Tsinghua", "max_concurrent": 4}, "api": {"port": 9091}}';
        await page.evaluate(([key, text]) => localStorage.setItem(key, text), [SETTINGS_KEY, copy]);
        assert.equal(await commandValue(page, 'get_app_ui_settings'), null);
        const mirrorsSent = [];
        page.on('request', (request) => {
          const body = request.postData();
          if (request.url().endsWith('/invoke') && body?.includes('preferredMirror')) mirrorsSent.push(JSON.parse(body).args.preferredMirror);
        });
        await page.reload();
        await gotoSettings(page);
        assert.equal(await commandValue(page, 'get_app_ui_settings'), copy);
        assert.equal(await page.getByTestId('settings-mirror').inputValue(), 'HF-Mirror');
        assert.ok(mirrorsSent.length > 0);
        assert.deepEqual([...new Set(mirrorsSent)], ['HF-Mirror']);
      },
    ],
    [
      'Save sends every runtime preference and stores the document with the UI language',
      async () => {
        await page.evaluate(() => {
          window.__settingsSaved = 0;
          window.addEventListener('norvix-settings-saved', () => (window.__settingsSaved += 1));
        });
        await enter(page, 'settings-kvBits', '8');
        await enter(page, 'settings-kvGroupSize', '32');
        await enter(page, 'settings-quantizedKvStart', '256');
        await page.getByTestId('settings-pool').focus();
        await page.keyboard.press('Home');
        await page.getByTestId('settings-resident').click();
        await page.getByTestId('settings-preheat').click();
        await page.getByTestId('settings-mirror').selectOption('ModelScope');
        await page.screenshot({ path: screenshotPath('settings-dark'), fullPage: false });
        await page.getByTestId('settings-save').click();
        await page.getByText('本地、MLX IPC 与下载镜像（HF_ENDPOINT）已同步').waitFor(WAIT);
        assert.equal(await page.getByTestId('settings-save').textContent(), '已保存');
        assert.equal(await page.evaluate(() => window.__settingsSaved), 1);

        const stored = JSON.parse(await commandValue(page, 'get_app_ui_settings'));
        assert.equal(stored.ui.locale, 'zh-CN');
        assert.deepEqual(stored.mlxIpc, { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 256 });
        assert.equal(stored.download.preferred_mirror, 'ModelScope');
        assert.equal(stored.api.port, 9091);
        assert.equal(await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY), JSON.stringify(stored));
        assert.deepEqual(await commandValue(page, 'get_mlx_ipc_prefs'), { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 256 });
        assert.equal(await commandValue(page, 'get_mlx_metal_memory_pool_fraction'), 0.5);
        assert.equal(await commandValue(page, 'get_mlx_resident_worker_enabled'), false);
        assert.equal(await commandValue(page, 'get_preheat_enabled'), false);
        assert.equal(await commandValue(page, 'get_hf_hub_mirror_for_ipc'), 'ModelScope');
      },
    ],
    [
      'after a restart on the same home the core answers the saved values before any page loads',
      async () => {
        await page.context().close();
        await current.stop();
        current = await startCore({ home: core.home });
        const expected = [
          ['get_mlx_ipc_prefs', { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 256 }],
          ['get_mlx_metal_memory_pool_fraction', 0.5],
          ['get_mlx_resident_worker_enabled', false],
          ['get_hf_hub_mirror_for_ipc', 'ModelScope'],
        ];
        for (const [cmd, answer] of expected) {
          assert.deepEqual(await invokeDirect(current, cmd), { ok: true, value: answer }, cmd);
        }
      },
    ],
    [
      'soft recovery reports that chat can be tried again',
      async () => {
        page = await openPage(browser, current);
        await gotoSettings(page);
        await page.getByRole('button', { name: '软恢复（重启推理进程）' }).click();
        await page.getByText('已执行软恢复，可再次尝试对话').waitFor(WAIT);
      },
    ],
    [
      'the upgrade-safety form saves with its bounds and reloads',
      async () => {
        await enter(page, 'upgrade-checkIntervalSecs', '10');
        await enter(page, 'upgrade-oomStreak', '5');
        assert.equal(await page.getByTestId('upgrade-checkIntervalSecs').inputValue(), '60');
        await page.getByRole('button', { name: '保存升级安全配置' }).click();
        await page.getByText('升级安全配置已保存').waitFor(WAIT);
        const stored = await commandValue(page, 'get_upgrade_safety_config');
        assert.equal(stored.checkIntervalSecs, 60);
        assert.equal(stored.oomStreak, 5);
        await enter(page, 'upgrade-oomStreak', '9');
        await page.getByRole('button', { name: '重新加载' }).click();
        await page.waitForFunction(() => document.querySelector('[data-testid=upgrade-oomStreak]')?.value === '5', null, WAIT);
      },
    ],
    [
      '"环境系统升级" runs the preflight on the real environment: the toast names the upgrade, the progress and the log show it',
      async () => {
        await page.getByRole('button', { name: '环境系统升级' }).click();
        await page.getByText('已触发升级预检').waitFor(WAIT);
        const id = (await page.getByText(/^upgrade_id=/).textContent()).slice('upgrade_id='.length);
        assert.match(id, /^upg_[0-9a-f]{32}$/);
        await waitForUpgrade(page, { completion: '2/5', status: '预检中', stage: '预检', error: '—' });
        const state = await commandValue(page, 'get_upgrade_state', { modelFamily: 'default' });
        assert.equal(state.upgradeId, id);
        assert.equal(state.status, 'PREFLIGHT_RUNNING');
        const [event] = (await commandValue(page, 'get_upgrade_report', { modelFamily: 'default', limit: 1 })).events;
        assert.deepEqual([event.upgradeId, event.phase, event.status], [id, 'preflight', 'passed']);
        const report = JSON.parse(event.detailJson);
        assert.deepEqual(
          report.checks.map((check) => [check.name, check.passed]),
          [
            ['mlx_script_exists', true],
            ['python_import_mlx_lm', true],
            ['stack_versions_present', true],
          ],
        );
        await logRow(page, 'preflight', 'passed').waitFor(WAIT);
      },
    ],
    [
      'a passing canary moves the progress to the canary step and on to stable; a failing one shows its reasons, the rollback safe mode',
      async () => {
        const baseline = { p95LatencyMs: 100, ttftMs: 40, errorRate: 0.01 };
        const healthy = { p95LatencyMs: 105, ttftMs: 41, errorRate: 0.01, oomStreak: 0, queueTimeoutStreak: 0 };
        const canary = (currentPercent, current) =>
          commandValue(page, 'evaluate_upgrade_canary', { modelFamily: 'default', currentPercent, baseline, current });

        assert.deepEqual(await canary(0, healthy), {
          action: 'promote',
          currentPercent: 0,
          gate: { passed: true, reasons: [] },
          nextPercent: 10,
        });
        await waitForUpgrade(page, { completion: '3/5', status: '灰度中', stage: '灰度', error: '—' });
        assert.equal((await canary(50, healthy)).nextPercent, 100);
        await waitForUpgrade(page, { completion: '5/5', status: '稳定', stage: '灰度', error: '—' });

        const slow = { ...healthy, p95LatencyMs: 180, ttftMs: 60 };
        const failed = await canary(25, slow);
        assert.equal(failed.action, 'rollback');
        assert.equal(failed.nextPercent, 25);
        await waitForUpgrade(page, { completion: '3/5', status: '灰度中', stage: '灰度', error: 'p95_latency_regressed,ttft_regressed' });
        await logRow(page, 'canary', 'rollback').waitFor(WAIT);

        // No last-known-good profile was ever recorded here.
        assert.equal(await commandValue(page, 'trigger_upgrade_rollback', { modelFamily: 'default', modelId: 'org/m' }), false);
        await waitForUpgrade(page, { completion: '4/5', status: 'Safe Mode', stage: '回滚', error: 'lkg_missing' });
        await showUpgrade(page);
        await page.screenshot({ path: screenshotPath('settings-upgrade-rollback') });
      },
    ],
    [
      'a preflight on a core without its worker script reports the failed check: the progress and the log show it',
      async () => {
        const missing = path.join(os.tmpdir(), 'norvix-no-such-folder', 'mlx_ipc_chat.py');
        const broken = await startCore({ env: { VESMAR_MLX_SCRIPT: missing } });
        try {
          const brokenPage = await openSettings(browser, broken);
          await brokenPage.getByRole('button', { name: '环境系统升级' }).click();
          await brokenPage.getByText('已触发升级预检').waitFor(WAIT);
          await waitForUpgrade(brokenPage, { completion: '3/5', status: '灰度中', stage: '预检', error: 'preflight_failed' });
          const row = logRow(brokenPage, 'preflight', 'failed');
          await row.waitFor(WAIT);
          assert.match(await row.textContent(), /mlx_ipc_chat\.py missing/);
          const [event] = (await commandValue(brokenPage, 'get_upgrade_report', { modelFamily: 'default', limit: 1 })).events;
          const failedChecks = JSON.parse(event.detailJson).checks.filter((check) => !check.passed);
          assert.deepEqual(failedChecks, [{ name: 'mlx_script_exists', passed: false, detail: 'mlx_ipc_chat.py missing' }]);
          await showUpgrade(brokenPage);
          await brokenPage.screenshot({ path: screenshotPath('settings-upgrade-preflight-failed') });
          await brokenPage.context().close();
        } finally {
          await broken.stop();
        }
      },
    ],
    [
      '测试连接 asks each mirror: one that answers is 连接正常, one answering 503 or with nothing listening is 连接失败 with the reason',
      async () => {
        // The official Hub answers its root; the mirror fails; nothing listens for ModelScope.
        const serve = (status) =>
          new Promise((resolve) => {
            const server = http.createServer((req, res) => res.writeHead(status).end('hub'));
            server.listen(0, '127.0.0.1', () => resolve(server));
          });
        const [answering, failing] = [await serve(200), await serve(503)];
        const closed = await serve(200);
        const closedPort = closed.address().port;
        await new Promise((resolve) => closed.close(resolve));
        const at = (server) => `http://127.0.0.1:${server.address().port}`;
        const endpoints = { official: at(answering), mirror: at(failing), modelscope: `http://127.0.0.1:${closedPort}` };
        const mirrored = await startCore({ env: { VESMAR_HUB_ENDPOINTS: JSON.stringify({ ...endpoints, official_cdn: endpoints.official, mirror_cdn: endpoints.mirror }) } });
        try {
          const mirrorPage = await openSettings(browser, mirrored);
          const official = `127.0.0.1:${answering.address().port}`;
          const expected = {
            'zh-CN': [
              [official, new RegExp(`^${official}: 连接正常$`)],
              // The kind of failure in the window's language; libcurl's own words only in brackets.
              ['HF-Mirror', new RegExp(`^HF-Mirror: 连接失败：镜像返回 HTTP 503 Service Unavailable（${endpoints.mirror}/）$`)],
              ['ModelScope', new RegExp(`^ModelScope: 连接失败：连接被拒绝或主机不可达（http://127\\.0\\.0\\.1:${closedPort}/: .+）$`)],
            ],
            en: [
              [official, new RegExp(`^${official}: connection OK$`)],
              ['HF-Mirror', new RegExp(`^HF-Mirror: connection failed: the mirror answered HTTP 503 Service Unavailable \\(${endpoints.mirror}/\\)$`)],
              ['ModelScope', new RegExp(`^ModelScope: connection failed: connection refused or host unreachable \\(http://127\\.0\\.0\\.1:${closedPort}/: [^\\u3000-\\u9fff\\uff00-\\uffef]+\\)$`)],
            ],
          };
          for (const locale of ['zh-CN', 'en']) {
            if ((await mirrorPage.evaluate(() => document.documentElement.lang)) !== locale) await mirrorPage.getByTestId('language-toggle').click();
            for (const [name, shown] of expected[locale]) {
              const row = mirrorPage.locator(`[data-testid=mirror-row][data-mirror="${name}"]`);
              // The outcome of the test run in the other language reads in this one.
              if (locale === 'en') await row.getByText(shown).waitFor(WAIT);
              await row.getByRole('button', { name: locale === 'en' ? 'Test connection' : '测试连接' }).click();
              await row.getByText(shown).waitFor(WAIT);
            }
            await mirrorPage.getByTestId('mirror-row').first().scrollIntoViewIfNeeded();
            await mirrorPage.screenshot({ path: screenshotPath(`settings-mirror-test-${locale}`) });
          }
          // A name that is no mirror is refused, never reported as reachable.
          const unknown = await invokeDirect(mirrored, 'test_mirror', { name: 'Tsinghua' });
          assert.equal(unknown.ok, false, JSON.stringify(unknown));
          await mirrorPage.context().close();
        } finally {
          await mirrored.stop();
          answering.close();
          failing.close();
        }
      },
    ],
    [
      'a first start with no page storage opens in the language of the core\'s settings document',
      async () => {
        const english = await startCore();
        try {
          const saved = await invokeDirect(english, 'save_app_ui_settings', { settingsJson: JSON.stringify({ ui: { locale: 'en' } }) });
          assert.equal(saved.ok, true, JSON.stringify(saved));
          // A new browser context: the page holds no settings of its own.
          const firstPage = await openPage(browser, english);
          await firstPage.getByTestId('wizard').waitFor(WAIT);
          await firstPage.getByRole('heading', { name: 'Welcome to Norvix' }).waitFor(WAIT);
          assert.equal(await firstPage.evaluate(() => document.documentElement.lang), 'en');
          await firstPage.screenshot({ path: screenshotPath('first-start-english-wizard') });
          await firstPage.context().close();
        } finally {
          await english.stop();
        }
      },
    ],
    [
      'reset and then leaving the page stores nothing',
      async () => {
        const before = await commandValue(page, 'get_app_ui_settings');
        const copyBefore = await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY);
        await enter(page, 'settings-kvBits', '2');
        await page.getByRole('button', { name: '重置', exact: true }).click();
        await page.getByText('表单将恢复为默认值。若需持久化，请在重置后点击「保存设置」。').waitFor(WAIT);
        await page.getByRole('button', { name: '确定' }).click();
        await page.getByText('已恢复默认设置').waitFor(WAIT);
        assert.equal(await page.getByTestId('settings-kvBits').inputValue(), '4');
        await page.getByRole('navigation').getByText('概览').click();
        await page.getByTestId('settings-page').waitFor({ state: 'detached', ...WAIT });
        assert.equal(await commandValue(page, 'get_app_ui_settings'), before);
        assert.equal(await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY), copyBefore);
        assert.deepEqual(await commandValue(page, 'get_mlx_ipc_prefs'), { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 256 });
      },
    ],
    [
      'English switches the visible texts and the page language; the light theme stays after a reload',
      async () => {
        await gotoSettings(page);
        await page.getByTestId('settings-language').selectOption('en');
        await page.getByRole('button', { name: 'Save settings' }).waitFor(WAIT);
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
        assert.equal(await page.getByText('保存设置').count(), 0);
        await page.getByTestId('settings-language').selectOption('zh-CN');
        await page.getByRole('button', { name: '保存设置' }).waitFor(WAIT);
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');

        await page.getByRole('button', { name: '浅色' }).click();
        await page.waitForFunction(() => document.documentElement.classList.contains('light'), null, WAIT);
        assert.equal(await page.evaluate(() => localStorage.getItem('norvix-theme')), 'light');
        await page.reload();
        await gotoSettings(page);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
        await page.screenshot({ path: screenshotPath('settings-light') });
        await page.getByRole('button', { name: '深色' }).click();
      },
    ],
    [
      'a core stopped before Save gives "设置未能保存，运行中的设置未改动" with the browser copy written',
      async () => {
        await enter(page, 'settings-kvGroupSize', '128');
        await current.stop();
        await page.getByTestId('settings-save').click();
        // The document is stored first, so its failure is the one named.
        await page.getByText('设置未能保存，运行中的设置未改动').waitFor(WAIT);
        const copy = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY));
        assert.equal(copy.mlxIpc.kvGroupSize, 128);
        await page.context().close();
      },
    ],
    [
      'without a reachable package index, "第一步：标准环境重装" shows progress events ending in a failure',
      async () => {
        const offline = await startCore({ python: false, env: await unreachableIndexEnv() });
        try {
          const offlinePage = await openSettings(browser, offline);
          const install = offlinePage.getByRole('button', { name: '第一步：标准环境重装' });
          // The start-up install fails first; the buttons wait for it.
          await offlinePage.locator('[data-testid=settings-env] [data-mark=failed]').waitFor({ timeout: 300_000 });
          await offlinePage.waitForFunction(
            () => [...document.querySelectorAll('[data-testid=settings-env] button')].every((b) => !b.disabled),
            null,
            WAIT,
          );
          // Follow the core's events beside the page's own subscription.
          await offlinePage.evaluate(() => {
            window.__bootstrapEvents = [];
            const token = sessionStorage.getItem('norvix-dev-bridge-token');
            fetch('/events', { headers: { 'X-Norvix-Token': token } }).then(async (response) => {
              const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
              let buffered = '';
              for (;;) {
                const { value, done } = await reader.read();
                if (done) return;
                buffered += value;
                const lines = buffered.split('\n');
                buffered = lines.pop();
                for (const line of lines) {
                  const message = line.trim() ? JSON.parse(line) : null;
                  if (message?.event === 'mlx-bootstrap-progress') window.__bootstrapEvents.push(message.payload);
                }
              }
            });
          });
          await install.click();
          await offlinePage.getByText('已开始重装 MLX Python 环境，完成后可再试对话').waitFor(WAIT);
          // The retry's run has ended once a finished event came; the block shows where it ended.
          await offlinePage.waitForFunction(() => window.__bootstrapEvents.some((event) => event.finished), null, {
            timeout: 300_000,
          });
          await offlinePage.locator('[data-testid=settings-env] [data-mark=failed]').waitFor(WAIT);
          const events = await offlinePage.evaluate(() => window.__bootstrapEvents);
          assert.ok(events.some((event) => !event.finished), JSON.stringify(events));
          const last = events.at(-1);
          assert.equal(last.finished, true);
          assert.equal(last.success, false);
          // The block names the step the run ended on in the page's words.
          const phase = offlinePage.getByTestId('bootstrap-phase');
          assert.equal(await phase.getAttribute('data-phase'), last.phase);
          assert.notEqual(await phase.textContent(), last.phase);
          await offlinePage.screenshot({ path: screenshotPath('settings-env-failed-dark') });
        } finally {
          await offline.stop();
        }
      },
    ],
  ]);
} finally {
  await browser.close();
  await current.stop();
}
