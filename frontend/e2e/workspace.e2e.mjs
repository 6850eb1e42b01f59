// Discover, download and load as a new user would, then model management, in
// Chromium against the real core: the fixture Hub serves the generated tiny
// MLX model (rate-limited so progress shows) and the core loads it on real MLX.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { hubCoreEnv, publishTinyModel, startHub } from './hub_fixture.mjs';
import { freePort, invokeFromPage, launchBrowser, openPage, pollUntil, runCases, screenshotPath, searchHub, startCore } from './support.mjs';

const REPO = 'org/tiny-0.5b-mlx';
const WAIT = { timeout: 60_000 };
// Loading verifies the model with a real inference.
const LOAD_WAIT = { timeout: 300_000 };
const hub = await startHub();
const files = await publishTinyModel(hub, REPO);
// A second repository whose weights come slowly enough to cancel halfway; its
// name ends like a file name (".5b"), as many repositories' versions do.
const CUT_REPO = 'org/cut-0.5b';
await publishTinyModel(hub, CUT_REPO);
await hub.control('patch', { name: `${CUT_REPO}/model.safetensors`, rate: 1024 });
// A third whose weights answer every request, the size query too, with 500.
const BROKEN_REPO = 'org/broken-0.5b-mlx';
await publishTinyModel(hub, BROKEN_REPO);
await hub.control('patch', { name: `${BROKEN_REPO}/model.safetensors`, force_status: 500 });
// A fourth whose weights find a folder in their place in the library.
const BLOCKED_REPO = 'org/blocked-0.5b-mlx';
await publishTinyModel(hub, BLOCKED_REPO);
// The weights arrive slowly enough for the task list to show them moving.
const WEIGHTS = `${REPO}/model.safetensors`;
await hub.control('patch', { name: WEIGHTS, rate: 512 });

const browser = await launchBrowser();
const core = await startCore({ env: hubCoreEnv(hub) });
let page;

const nav = (id) => page.locator(`.nav-item[data-page=${id}]`).click();
const task = () => page.getByTestId('download-task').filter({ hasText: REPO });
const taskBytes = async () => Number(await task().getAttribute('data-downloaded'));
const toast = (title) => page.locator('.toast-title', { hasText: title });
const invoke = async (cmd, args) => {
  const answer = await invokeFromPage(page, cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
};

// Searches for `word` on the discover page, downloads `repo` and waits for its
// task to fail; answers the task's row. `words` are the buttons' texts.
async function failedDownload(repo, word, words = { search: '搜索', download: '下载' }) {
  await nav('discover');
  await searchHub(page, word, { label: words.search });
  await page.locator(`[data-testid=hub-result][data-repo="${repo}"]`).getByRole('button', { name: words.download }).click();
  const row = page.getByTestId('download-task').filter({ hasText: repo });
  await row.and(page.locator('[data-status=Failed]')).waitFor(WAIT);
  return row;
}

// The same moment in the dark and the light theme (the root class the theme
// sets; a click on the theme button would close an open dialog).
async function screenshotBoth(name) {
  await page.screenshot({ path: screenshotPath(`${name}-dark`) });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: screenshotPath(`${name}-light`) });
  await page.evaluate(() => document.documentElement.classList.remove('light'));
}

try {
  await runCases([
    [
      'a search finds the tiny repository and "下载" starts a task whose progress moves',
      async () => {
        page = await openPage(browser, core);
        // Past the first-run wizard, as a user who finished it.
        await page.locator('.nav-item, [data-testid=wizard]').first().waitFor({ state: 'attached', ...WAIT });
        if ((await page.locator('.nav-item').count()) === 0) {
          await invoke('set_onboarding_completed', { done: true });
          await page.reload();
        }
        await nav('discover');
        await page.getByRole('textbox').fill('tiny-0.5b');
        await page.getByRole('button', { name: '搜索', exact: true }).click();
        const result = page.locator(`[data-testid=hub-result][data-repo="${REPO}"]`);
        await result.waitFor(WAIT);
        await result.getByRole('button', { name: '下载' }).click();
        await toast('下载已开始').waitFor(WAIT);
        await task().waitFor(WAIT);
        const first = await taskBytes();
        await page.waitForFunction(
          ([repo, before]) => {
            const row = [...document.querySelectorAll('[data-testid=download-task]')].find((el) => el.textContent.includes(repo));
            return row && Number(row.dataset.downloaded) > before;
          },
          [REPO, first],
          WAIT,
        );
        assert.equal(await task().getAttribute('data-status'), 'Downloading');
        // The weights come in bursts with silences between: the speed shows them.
        await page.waitForFunction(
          (repo) => [...document.querySelectorAll('[data-testid=download-task]')].some((el) => el.textContent.includes(repo) && /[1-9][\d.]* (B|KB)\/s/.test(el.textContent)),
          REPO,
          WAIT,
        );
        await screenshotBoth('discover-running-task');
      },
    ],
    [
      'pause stops the task; resume continues from the bytes on disk and completes',
      async () => {
        await task().getByRole('button', { name: '暂停' }).click();
        await task().and(page.locator('[data-status=Paused]')).waitFor(WAIT);
        const paused = await taskBytes();
        assert.ok(paused > 0, `paused at ${paused} bytes`);
        // Every byte count shown from here on, to prove the task never starts over.
        await page.evaluate(() => {
          window.__shownBytes = [];
          new MutationObserver(() => {
            const row = document.querySelector('[data-testid=download-task]');
            if (row) window.__shownBytes.push(Number(row.dataset.downloaded));
          }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-downloaded'] });
        });
        await hub.control('patch', { name: WEIGHTS, rate: null });
        await task().getByRole('button', { name: '继续下载' }).click();
        await task().and(page.locator('[data-status=Completed]')).waitFor(WAIT);
        const shown = await page.evaluate(() => window.__shownBytes);
        assert.ok(shown.every((n) => n >= paused), `after pausing at ${paused}: ${shown}`);
        const folder = path.join(core.home, 'Downloads/Norvix/models/org__tiny-0.5b-mlx');
        for (const { path: name, source } of files) {
          assert.ok(fs.readFileSync(path.join(folder, name)).equals(fs.readFileSync(source)), name);
        }
      },
    ],
    [
      'the model shows in the local library and "加载模型" loads it as the chat model',
      async () => {
        // The start-up fills the KV-cache preferences from the hardware defaults;
        // their quantization groups of 64 do not divide the fixture's 32-wide
        // attention heads, so the quantized KV cache here uses groups of 32.
        const prefs = await invoke('get_mlx_ipc_prefs');
        await invoke('set_mlx_ipc_prefs', { kvBits: prefs.kvBits ?? null, kvGroupSize: 32, quantizedKvStart: prefs.quantizedKvStart ?? null });
        await nav('models');
        await page.getByRole('button', { name: '刷新' }).last().click();
        const card = page.getByTestId('library-model').filter({ hasText: REPO });
        await card.waitFor(WAIT);
        await card.getByRole('button', { name: '加载模型' }).click();
        await toast('模型已加载').waitFor(LOAD_WAIT);
        await card.getByRole('button', { name: '已加载' }).waitFor(WAIT);
        const loaded = page.getByTestId('loaded-model').filter({ hasText: REPO });
        await loaded.getByText('对话模型', { exact: true }).waitFor(WAIT);
        const modelId = await loaded.getAttribute('data-model-id');
        assert.ok((await invoke('get_loaded_model_ids')).includes(modelId));
      },
    ],
    [
      'a free port saved in the settings dialog serves GET /models at the shown base URL once started',
      async () => {
        const port = await freePort();
        await page.getByTestId('server-settings').click();
        const dialog = page.getByTestId('server-dialog');
        await dialog.getByLabel('端口').fill(String(port));
        await dialog.getByRole('button', { name: '保存端口' }).click();
        await toast('端口已保存（服务已停止时需重新启动后生效）').waitFor(WAIT);
        await dialog.getByRole('button', { name: '关闭' }).click();
        await page.getByTestId('api-switch').click();
        await toast('本地 API 已启动').waitFor(WAIT);
        const baseUrl = (await page.getByTestId('api-base-url').textContent()).trim();
        assert.equal(baseUrl, `http://127.0.0.1:${port}/v1`);
        const { key } = await invoke('generate_api_key', { name: 'e2e', permissions: ['inference'] });
        const response = await fetch(`${baseUrl}/models`, { headers: { Authorization: `Bearer ${key}` } });
        assert.equal(response.status, 200);
        const body = await response.json();
        assert.ok(Array.isArray(body.data), JSON.stringify(body));
        // Stopped again, the loaded model's sample request still names the saved port.
        await page.getByTestId('api-switch').click();
        await toast('本地 API 已停止').waitFor(WAIT);
        const curl = page.locator(`[data-testid=loaded-model][data-model-id="${REPO}"]`).getByTestId('loaded-curl');
        await page.locator('.api-state:not(.on)').waitFor(WAIT);
        assert.match(await curl.innerText(), new RegExp(`^curl 'http://127\\.0\\.0\\.1:${port}/v1/chat/completions'`));
      },
    ],
    [
      'the MLX dialog opens on the load tab with every field filled',
      async () => {
        const card = page.getByTestId('library-model').filter({ hasText: REPO });
        await card.getByRole('button', { name: 'MLX 设置' }).click();
        const dialog = page.getByTestId('mlx-dialog');
        const fields = dialog.locator('input[type=number]');
        await fields.first().waitFor(WAIT);
        assert.equal(await fields.count(), 7);
        for (const value of await fields.evaluateAll((inputs) => inputs.map((i) => i.value))) assert.match(value, /^\d+$/);
        await screenshotBoth('models-mlx-dialog');
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached', ...WAIT });
      },
    ],
    [
      'the MLX dialog saves a profile the core reads back, and "恢复默认" clears it',
      async () => {
        const card = page.getByTestId('library-model').filter({ hasText: REPO });
        const dialog = page.getByTestId('mlx-dialog');
        const field = (name) => dialog.locator(`input[name=${name}]`);
        const open = async () => {
          await card.getByRole('button', { name: 'MLX 设置' }).click();
          await field('maxKvSize').waitFor(WAIT);
        };
        await open();
        const modelId = (await dialog.locator('.dialog-message').textContent()).trim();
        await field('maxKvSize').fill('2048');
        await field('randomSeed').fill('7');
        await dialog.getByRole('tab', { name: '推理' }).click();
        await dialog.getByRole('switch', { name: '允许深度思考' }).click();
        await dialog.getByRole('button', { name: '保存', exact: true }).click();
        await toast(/^已保存$/).waitFor(WAIT);
        await dialog.waitFor({ state: 'detached', ...WAIT });
        const saved = await invoke('get_mlx_model_profile', { modelId });
        assert.deepEqual(
          [saved.maxKvSize, saved.randomSeed, saved.deepThinkingEnabled, saved.speedModeEnabled ?? null],
          [2048, 7, true, null],
          JSON.stringify(saved),
        );

        // Opened again, the dialog shows the stored profile.
        await open();
        assert.equal(await field('maxKvSize').inputValue(), '2048');
        assert.equal(await field('randomSeed').inputValue(), '7');
        await dialog.getByRole('tab', { name: '信息' }).click();
        await dialog.getByRole('button', { name: '恢复默认' }).click();
        await toast('已清除模型覆盖并填充推荐值').waitFor(WAIT);
        assert.equal((await invoke('get_mlx_model_profile', { modelId })) ?? null, null);
        await dialog.getByRole('tab', { name: '推理' }).click();
        assert.equal(await dialog.getByRole('switch', { name: '允许深度思考' }).getAttribute('aria-checked'), 'false');
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached', ...WAIT });
      },
    ],
    [
      'eject unloads the model',
      async () => {
        const loaded = page.getByTestId('loaded-model').filter({ hasText: REPO });
        await loaded.getByTestId('eject').click();
        await toast('已卸载').waitFor(WAIT);
        await loaded.waitFor({ state: 'detached', ...WAIT });
        assert.deepEqual(await invoke('get_loaded_model_ids'), []);
      },
    ],
    [
      'a force-cancelled download: the models page shows its partial copy without "刷新"',
      async () => {
        await nav('discover');
        await searchHub(page, 'cut-0.5b');
        const result = page.locator(`[data-testid=hub-result][data-repo="${CUT_REPO}"]`);
        await result.getByRole('button', { name: '下载' }).click();
        const cut = page.getByTestId('download-task').filter({ hasText: CUT_REPO });
        const folder = path.join(core.home, 'Downloads/Norvix/models/org__cut-0.5b');
        const weights = path.join(folder, 'model.safetensors');
        const weightBytes = () => (fs.existsSync(weights) ? fs.statSync(weights).size : 0);
        // The small files come first; the cancel waits for bytes of the weights.
        await pollUntil(async () => weightBytes() > 0, WAIT, async () => `no weight bytes yet; the task shows ${await cut.getAttribute('data-downloaded')} bytes`);
        await cut.getByRole('button', { name: '强制取消' }).click();
        await page.getByTestId('confirm-dialog').getByRole('button', { name: '强制取消' }).click();
        // The user cancelled it; nothing failed.
        await toast('已强制取消下载，已下载的部分保留在本机').waitFor(WAIT);
        assert.equal(await toast('下载失败').count(), 0);
        await cut.waitFor({ state: 'detached', ...WAIT });
        await nav('models');
        const card = page.getByTestId('library-model').filter({ hasText: CUT_REPO });
        await card.getByRole('button', { name: '重新下载' }).waitFor(WAIT);
        const kept = weightBytes();
        const manifest = () => JSON.parse(fs.readFileSync(path.join(folder, '__norvix_download_manifest.json'), 'utf8'));
        const listed = manifest().artifacts.map((a) => a.name).sort();
        assert.deepEqual(listed, files.map((f) => f.path).sort());
        assert.ok(kept > 0, `${kept} bytes kept`);
        // "重新下载" continues from the bytes on disk, and says so.
        await card.getByRole('button', { name: '重新下载' }).click();
        await toast('已从已下载的部分继续下载').waitFor(WAIT);
        assert.equal(await toast('本机文件无效，已发起重新下载').count(), 0);
        const resumed = async () =>
          (await hub.control('log')).some((r) => r.method === 'GET' && r.path.includes(CUT_REPO) && r.path.endsWith('/model.safetensors') && r.range === `bytes=${kept}-`);
        await pollUntil(resumed, WAIT, async () => `no ranged request from byte ${kept}: ${JSON.stringify(await hub.control('log'))}`);
        // The folder is downloaded again as the bundle it is: no file named after
        // the folder is asked for, and the record of its files stays whole.
        assert.ok(!(await hub.control('log')).some((r) => r.path.endsWith('/org__cut-0.5b')));
        assert.deepEqual(manifest().artifacts.map((a) => a.name).sort(), listed);
        assert.equal(await toast('创建任务失败').count(), 0);
        const running = page.getByTestId('download-task').filter({ hasText: CUT_REPO });
        await nav('discover');
        await running.getByRole('button', { name: '强制取消' }).click();
        await page.getByTestId('confirm-dialog').getByRole('button', { name: '强制取消' }).click();
        await running.waitFor({ state: 'detached', ...WAIT });
      },
    ],
    [
      'a download whose weights answer 500 fails with its reason: no share of a partial total, a notification, and a card that offers a retry',
      async () => {
        const broken = await failedDownload(BROKEN_REPO, 'broken-0.5b');
        // The weights' size never came back: the total is unknown, not the other files' sum.
        assert.match(await broken.getByTestId('task-bytes').innerText(), / \/ —$/);
        assert.equal(await broken.getByTestId('task-percent').count(), 0);
        const notice = page.locator('.toast', { has: page.locator('.toast-title', { hasText: `下载失败：${BROKEN_REPO}` }) });
        await notice.waitFor(WAIT);
        assert.match(await notice.innerText(), /500/);
        await screenshotBoth('discover-failed-task');
        await nav('models');
        const card = page.getByTestId('library-model').filter({ hasText: BROKEN_REPO });
        await card.getByRole('button', { name: '重试下载' }).waitFor(WAIT);
        assert.match(await card.locator('.lib-invalid').innerText(), /^下载失败：.*500.*重试下载/);
        await card.scrollIntoViewIfNeeded();
        await screenshotBoth('models-failed-download');
        await page.getByTestId('language-toggle').click();
        await card.getByRole('button', { name: 'Retry download' }).waitFor(WAIT);
        // The core's reason in English words, as every other word on the page.
        assert.match(await card.locator('.lib-invalid').innerText(), /^The download failed: HTTP error: 500 /);
        await page.screenshot({ path: screenshotPath('models-failed-download-en') });
        await nav('discover');
        assert.match(await broken.locator('.dl-task-error').innerText(), /^HTTP error: 500 Internal Server Error/);
        await page.screenshot({ path: screenshotPath('discover-failed-task-en') });
        await page.getByTestId('language-toggle').click();
      },
    ],
    [
      'a file that cannot be opened fails naming its path, in the English words of the toast, the task row and the card',
      async () => {
        const weights = path.join(core.home, 'Downloads/Norvix/models/org__blocked-0.5b-mlx/model.safetensors');
        fs.mkdirSync(weights, { recursive: true });
        await page.getByTestId('language-toggle').click();
        const blocked = await failedDownload(BLOCKED_REPO, 'blocked-0.5b', { search: 'Search', download: 'Download' });
        const reason = `Could not open the file: ${weights}: Is a directory`;
        assert.equal(await blocked.locator('.dl-task-error').innerText(), reason);
        await page.locator('.toast', { hasText: reason }).waitFor(WAIT);
        await blocked.scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshotPath('discover-unopened-file-en') });
        await nav('models');
        const card = page.getByTestId('library-model').filter({ hasText: BLOCKED_REPO });
        await card.getByRole('button', { name: 'Retry download' }).waitFor(WAIT);
        assert.equal(await card.locator('.lib-invalid').innerText().then((text) => text.includes(reason)), true);
        await card.scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshotPath('models-unopened-file-en') });
        await page.getByTestId('language-toggle').click();
        await card.getByRole('button', { name: '重试下载' }).waitFor(WAIT);
        assert.match(await card.locator('.lib-invalid').innerText(), new RegExp(`打开文件失败: ${weights.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: Is a directory`));
        await page.screenshot({ path: screenshotPath('models-unopened-file-zh') });
      },
    ],
    [
      'a model put into the library while another page is shown appears on entering the models page',
      async () => {
        await nav('discover');
        const folder = path.join(core.home, 'Downloads/Norvix/models/org__added-0.5b-mlx');
        fs.mkdirSync(folder, { recursive: true });
        for (const { path: name, source } of files) fs.copyFileSync(source, path.join(folder, name));
        await nav('models');
        const card = page.getByTestId('library-model').filter({ hasText: 'org/added-0.5b-mlx' });
        await card.getByRole('button', { name: '加载模型' }).waitFor(WAIT);
      },
    ],
  ]);
} finally {
  if (process.exitCode && page) await page.screenshot({ path: screenshotPath('workspace-failure') });
  await browser.close();
  await core.stop();
  hub.stop();
}
