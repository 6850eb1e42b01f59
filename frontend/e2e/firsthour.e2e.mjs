// A new user's first hour, in Chromium against the real core on a fresh home
// with the first-start defaults: the wizard, a Hub search (the fixture Hub
// serving the generated tiny MLX model), the download, the load on the real
// MLX worker, a chat, a second download cancelled halfway, auto-tune, a
// picture sent to a vision checkpoint whose name says nothing of vision, an
// API key made on the page, the local server started on the page and called
// with the `openai` client. Along the road the page must tell the truth about
// its state; at the end every page is looked at in both sizes, languages and
// themes, with checks for text that wraps where it must not.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { hubCoreEnv, publishTinyModel, startHub } from './hub_fixture.mjs';
import { freePort, invokeFromPage, launchBrowser, makeHome, openPage, runCases, screenshotPath, searchHub, startCore } from './support.mjs';

const REPO = 'org/tiny-0.5b-mlx';
// A second repository, whose download the user cancels halfway.
const CUT_REPO = 'org/cut-road-0.5b-mlx';
// The tiny vision-language checkpoint under a name without any vision marker.
const VLM_REPO = 'org/TinyRoad-VL-2B-Instruct-4bit';
// The tiny text model copied by hand under a name that gives no size, and a
// folder far too large for this machine (its weights a sparse file).
const UNSIZED_REPO = 'org/my-model';
const HUGE_REPO = 'org/huge-model';
const HUGE_WEIGHT_BYTES = 512 * 1024 ** 3;
// A 56 × 56 PNG (a colour gradient).
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAADgAAAA4CAIAAAAn5KxJAAAAWUlEQVR4nO3OwQnAMADEsCtk8IzeJfwJSHgAf9s92wudPcFozW' +
    'jNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaO0HCLoDFuRQSFIAAAAASUVORK5CYII=',
  'base64',
);
const WAIT = { timeout: 60_000 };
// Loading verifies the model with a real inference.
const LOAD_WAIT = { timeout: 300_000 };
const root = path.resolve(import.meta.dirname, '../..');

// The official Node client, as installed for the server's client tests.
const requireFromClients = createRequire(path.join(root, 'tests/node/package.json'));
const openaiModule = await import(pathToFileURL(requireFromClients.resolve('openai')).href);
const OpenAI = openaiModule.OpenAI ?? openaiModule.default?.OpenAI ?? openaiModule.default;

const hub = await startHub();
await publishTinyModel(hub, REPO);
// The weights arrive slowly at first, so the running download can be seen.
const WEIGHTS = `${REPO}/model.safetensors`;
await hub.control('patch', { name: WEIGHTS, rate: 2048 });
await publishTinyModel(hub, CUT_REPO);
await hub.control('patch', { name: `${CUT_REPO}/model.safetensors`, rate: 1024 });

// Models the user copied into the library by hand: the vision checkpoint and
// an embedding model.
const home = makeHome();
const libraryFolder = (id) => path.join(home, 'Downloads/Norvix/models', id.replace('/', '__'));
for (const [generator, id] of [
  ['make_tiny_vlm.py', VLM_REPO],
  ['make_tiny_bert.py', 'BAAI/bge-small-en-v1.5'],
  ['make_tiny_model.py', UNSIZED_REPO],
]) {
  execFileSync(process.env.NORVIX_TEST_PYTHON, [path.join(root, 'tests/support', generator), libraryFolder(id)], {
    env: { ...process.env, HF_HUB_OFFLINE: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

fs.mkdirSync(libraryFolder(HUGE_REPO), { recursive: true });
fs.writeFileSync(path.join(libraryFolder(HUGE_REPO), 'config.json'), '{"model_type": "llama"}');
fs.writeFileSync(path.join(libraryFolder(HUGE_REPO), 'model.safetensors'), '');
fs.truncateSync(path.join(libraryFolder(HUGE_REPO), 'model.safetensors'), HUGE_WEIGHT_BYTES);

const browser = await launchBrowser();
const core = await startCore({ home, env: { ...hubCoreEnv(hub), VESMAR_MODEL_PATH: undefined } });
const page = await openPage(browser, core, { viewport: { width: 1400, height: 900 } });
page.on('dialog', (dialog) => void dialog.accept());

const nav = (id) => page.locator(`.nav-item[data-page=${id}]`).click();
const toast = (title) => page.locator('.toast-title', { hasText: title });
const libraryCard = (id) => page.locator(`[data-testid=library-model][data-model-id="${id}"]`);
// Texts that must not show again: the raw refusal, the empty-answer text of
// a refused picture, and a task list the user is sent to after cancelling it.
const UNTRUE = [/model_capability_mismatch/, /模型未返回可见正文/, /请先在「下载任务」中等待/, /Lower \*\*/];
async function assertNoUntrueText(where) {
  const text = await page.locator('body').innerText();
  for (const pattern of UNTRUE) assert.doesNotMatch(text, pattern, `${where}: ${pattern}`);
}
const repoTasks = () => page.getByTestId('download-task').filter({ hasText: REPO });
const result = () => page.locator(`[data-testid=hub-result][data-repo="${REPO}"]`);
const invoke = async (cmd, args) => {
  const answer = await invokeFromPage(page, cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
};

// The same moment in the dark and the light theme.
async function screenshotBoth(name) {
  await page.screenshot({ path: screenshotPath(`road-${name}-dark`) });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: screenshotPath(`road-${name}-light`) });
  await page.evaluate(() => document.documentElement.classList.remove('light'));
}

// Runs `body` in both window sizes and both languages, switching the language
// with the side bar's button.
async function inEverySizeAndLanguage(body) {
  for (const [width, height] of [
    [1400, 900],
    [1024, 768],
  ]) {
    await page.setViewportSize({ width, height });
    for (const locale of ['zh-CN', 'en']) {
      const lang = await page.evaluate(() => document.documentElement.lang);
      if (lang !== locale) await page.getByTestId('language-toggle').click();
      await body(width, height, locale);
    }
  }
}

// Texts that must stay on one line (headers, pills, figures, buttons, the
// side bar) but take several, and a page wider than the window: each as a
// line naming the element. Runs in the page.
function layoutFaults() {
  const faults = [];
  const lines = (element) => {
    const tops = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) if (rect.width > 0) tops.push(rect.top);
    }
    const size = parseFloat(getComputedStyle(element).fontSize) || 14;
    tops.sort((a, b) => a - b);
    return tops.filter((top, i) => i === 0 || top - tops[i - 1] > size * 0.6).length;
  };
  const oneLine = [
    'th, .status-tag, .pill, .hf-badge, .stat-value, .stat-title, .overview-figure-value, .btn, .nav-item, .page-title',
    '.page-heading, .card-title, .dialog-title, .figure-label, .figure-value, .api-title, .nx-value',
  ].join(', ');
  for (const element of document.querySelectorAll(oneLine)) {
    if (element.getClientRects().length === 0) continue;
    if (lines(element) > 1) faults.push(`wraps: <${element.tagName.toLowerCase()} class="${element.className}"> ${element.textContent.trim().slice(0, 40)}`);
  }
  const main = document.querySelector('.main');
  if (main && main.scrollWidth > main.clientWidth + 1) faults.push(`the page is ${main.scrollWidth - main.clientWidth}px wider than its area`);
  // A button saving a port sits on its input's row.
  for (const input of document.querySelectorAll('[data-testid=server-port], [data-testid=remote-port], [data-testid=dialog-port]')) {
    const row = input.closest('.form-row, .nx-row, .row-form, .field-inline, .port-row') ?? input.parentElement?.parentElement;
    const button = [...(row?.querySelectorAll('button') ?? [])].find((b) => /端口|port/i.test(b.textContent ?? ''));
    if (!button) continue;
    const a = input.getBoundingClientRect();
    const b = button.getBoundingClientRect();
    const middle = b.top + b.height / 2;
    if (middle < a.top || middle > a.bottom) faults.push(`"${button.textContent.trim()}" is not beside its input`);
  }
  return faults;
}

let modelId;
let apiSecret;
let apiPort;

try {
  await runCases([
    [
      'the wizard leads a new user into the shell',
      async () => {
        await page.getByTestId('wizard').waitFor(WAIT);
        const next = page.getByRole('button', { name: '下一步' });
        await next.click();
        await page.getByTestId('library-root').waitFor(WAIT);
        await next.click();
        await page.locator('[data-testid=bootstrap-progress][data-mark=done]').waitFor({ timeout: 300_000 });
        await page.screenshot({ path: screenshotPath('road-wizard-mlx') });
        await next.click();
        await page.getByRole('button', { name: '进入应用' }).click();
        await page.getByTestId('wizard').waitFor({ state: 'detached', ...WAIT });
        await page.getByRole('heading', { name: '概览', exact: true }).waitFor(WAIT);
        // The first start filled the KV preferences from the hardware; the
        // road goes on with them as they are.
        await page.waitForFunction(() => localStorage.getItem('vesmar-mlx-ipc-hw-autofill-v1') === '1', null, WAIT);
      },
    ],
    [
      'a search finds the repository; 下载 in its details closes them and the card shows the running task',
      async () => {
        await nav('discover');
        await searchHub(page, 'tiny-0.5b');
        await result().click();
        const detail = page.getByTestId('hub-detail');
        await detail.waitFor(WAIT);
        // The fixture Hub gives no creation date: the details say it is unknown.
        assert.equal((await detail.locator('dt', { hasText: '创建日期' }).locator('xpath=following-sibling::dd[1]').innerText()).trim(), '—');
        const readings = [];
        page.on('request', (r) => {
          if (r.url().endsWith('/invoke') && r.postData()?.includes('"get_download_tasks"')) readings.push(Date.now());
        });
        await detail.getByRole('button', { name: '下载', exact: true }).click();
        await toast('下载已开始').waitFor(WAIT);
        const started = Date.now();
        await detail.waitFor({ state: 'detached', timeout: 5_000 });
        // The row is there at once, and is read again before the shell's own
        // 5 s turn while the task downloads: two readings within 4.9 s are
        // less than one turn apart, however busy the machine.
        assert.equal(await repoTasks().count(), 1);
        const progress = result().getByTestId('result-progress');
        await progress.waitFor({ timeout: 5_000 });
        while (readings.filter((at) => at > started).length < 2) {
          assert.ok(Date.now() - started < 4_900, `task list read ${readings.filter((at) => at > started).length} times in 4.9 s`);
          await page.waitForTimeout(100);
        }
        await page.waitForFunction(
          (repo) => {
            const row = [...document.querySelectorAll('[data-testid=download-task]')].find((el) => el.textContent.includes(repo));
            return row && /[1-9][\d.]* (B|KB|MB)\/s/.test(row.textContent);
          },
          REPO,
          WAIT,
        );
        assert.match(await progress.innerText(), /\d+% · [\d.]+ (B|KB|MB)\/s/);
        assert.equal(await result().getByRole('button', { name: '继续' }).count(), 0);
        await screenshotBoth('discover-running');
      },
    ],
    [
      'the finished download offers no cancel, is not downloaded twice, and can be cleared',
      async () => {
        await hub.control('patch', { name: WEIGHTS, rate: null });
        await repoTasks().and(page.locator('[data-status=Completed]')).waitFor(WAIT);
        assert.equal(await repoTasks().getByRole('button', { name: '强制取消' }).count(), 0);
        await result().getByRole('button', { name: '已下载' }).click();
        await toast('该模型已下载完成').waitFor(WAIT);
        assert.equal(await repoTasks().count(), 1, 'a second press made no second task');
        assert.equal((await invoke('get_download_tasks')).filter((t) => t.model_id === REPO).length, 1);
        await screenshotBoth('discover-finished');
        await page.getByTestId('clear-finished').click();
        await repoTasks().waitFor({ state: 'detached', ...WAIT });
        assert.deepEqual(await invoke('get_download_tasks'), []);
      },
    ],
    [
      'the downloaded model is in the library without pressing 刷新, and 加载模型 loads it',
      async () => {
        await nav('models');
        const card = page.getByTestId('library-model').filter({ hasText: REPO });
        await card.waitFor(WAIT);
        await card.getByRole('button', { name: '加载模型' }).click();
        const outcome = await Promise.race([
          toast('模型已加载').waitFor(LOAD_WAIT).then(() => 'loaded'),
          page.getByTestId('load-error-dialog').waitFor(LOAD_WAIT).then(() => 'failed'),
        ]);
        if (outcome === 'failed') {
          await page.screenshot({ path: screenshotPath('road-load-failed') });
          const text = await page.getByTestId('load-error-dialog').locator('pre').innerText();
          // Behind the dialog the failed model is not listed as loaded.
          assert.equal(await page.getByTestId('loaded-model').count(), 0);
          assert.equal(await card.getByRole('button', { name: '卸载' }).count(), 0);
          assert.fail(`the tiny model did not load with the first-start defaults: ${text}`);
        }
        await card.getByRole('button', { name: '已加载' }).waitFor(WAIT);
        modelId = await page.getByTestId('loaded-model').first().getAttribute('data-model-id');
        assert.deepEqual(await invoke('get_loaded_model_ids'), [modelId]);
        await screenshotBoth('models-loaded');
      },
    ],
    [
      'the overview shows the loaded model and the mlx-lm version the core reports',
      async () => {
        await nav('overview');
        const reported = (await invoke('get_inference_runtime_info')).stackVersions.mlxLm;
        assert.match(reported ?? '', /^\d+\.\d+/, 'the core reports an mlx-lm version');
        await page.getByTestId('overview-versions').getByText(`mlx-lm ${reported}`).waitFor(WAIT);
        await page.getByTestId('figure-loaded').getByText('1', { exact: true }).waitFor(WAIT);
        // The model-path row speaks of the variable, not of whether a model is there.
        assert.match(await page.getByTestId('overview-runtime').innerText(), /VESMAR_MODEL_PATH\s+未设置（使用已加载的模型）/);
        await screenshotBoth('overview');
      },
    ],
    [
      'a chat message gets a streamed reply with its statistics',
      async () => {
        await nav('chat');
        await page.getByTestId('chat-input').fill('hello');
        await page.getByTestId('chat-input').press('Enter');
        await page.getByTestId('chat-stats').waitFor(LOAD_WAIT);
        const reply = await page.locator('[data-testid="chat-message-assistant"] .chat-bubble').last().innerText();
        assert.ok(reply.trim() !== '' && reply.trim() !== '…', `reply: ${reply}`);
        await screenshotBoth('chat');
      },
    ],
    [
      'a download cancelled halfway leaves its part, and the page says what that part is good for',
      async () => {
        await nav('discover');
        await searchHub(page, 'cut-road');
        await page.locator(`[data-testid=hub-result][data-repo="${CUT_REPO}"]`).click();
        const detail = page.getByTestId('hub-detail');
        await detail.getByRole('button', { name: '下载', exact: true }).click();
        await detail.waitFor({ state: 'detached', ...WAIT });
        const task = page.getByTestId('download-task').filter({ hasText: CUT_REPO });
        await page.waitForFunction(
          (repo) => [...document.querySelectorAll('[data-testid=download-task]')].some((el) => el.textContent.includes(repo) && /[1-9][\d.]* (B|KB)\/s/.test(el.textContent)),
          CUT_REPO,
          WAIT,
        );
        await task.getByRole('button', { name: '强制取消' }).click();
        const dialog = page.getByTestId('confirm-dialog');
        await dialog.waitFor(WAIT);
        // The dialog says what becomes of the part, and that is what happens.
        assert.match(await dialog.innerText(), /已下载的部分留在模型库中/);
        await screenshotBoth('cancel-dialog');
        await dialog.getByRole('button', { name: '强制取消' }).click();
        await toast('已强制取消下载，已下载的部分保留在本机').waitFor(WAIT);
        await task.waitFor({ state: 'detached', ...WAIT });

        // The MLX memory limit set low, as on the settings page: the budget
        // the library shows is the one loads are held to.
        await invoke('set_mlx_metal_memory_pool_fraction', { fraction: 0.5 });
        await nav('models');
        await page.getByTestId('library-rec').waitFor(WAIT);
        // The cancelled copy shows without 刷新: the library is read again
        // when a download ends in any way and when the page is entered.
        const card = libraryCard(CUT_REPO);
        await card.waitFor(WAIT);
        assert.match(await card.innerText(), /已没有下载任务/);
        await card.getByRole('button', { name: '重新下载' }).waitFor(WAIT);
        const rec = page.getByTestId('library-rec');
        await page.waitForFunction(() => {
          const text = document.querySelector('[data-testid=library-rec]')?.textContent ?? '';
          const total = Number(/总内存 ([\d.]+) GiB/.exec(text)?.[1]);
          const budget = Number(/预算 ([\d.]+) GiB/.exec(text)?.[1]);
          return budget > 0 && budget <= total * 0.5 + 0.05;
        }, null, WAIT);
        // Only a complete model is recommended (the cut one's name sorts first).
        assert.doesNotMatch(await rec.innerText(), /cut-road/);
        assert.match(await rec.innerText(), /本机较优：/);
        // The menu says which choice starts a download; an embedding model is not offered.
        const options = await page.locator('select.api-load option').allInnerTexts();
        assert.ok(options.some((o) => o.includes('cut-road') && o.includes('选择后继续下载')), JSON.stringify(options));
        assert.ok(!options.some((o) => o.includes('bge-small')), JSON.stringify(options));
        const bge = libraryCard('BAAI/bge-small-en-v1.5');
        await bge.getByTestId('library-embedding').getByText('/v1/embeddings').waitFor(WAIT);
        assert.equal(await bge.getByRole('button', { name: '加载模型' }).count(), 0);
        await assertNoUntrueText('models');
        await screenshotBoth('models-cancelled');
        await invoke('set_mlx_metal_memory_pool_fraction', { fraction: 0.9 });
      },
    ],
    [
      'auto-tune measures the chat model it names and writes only its profile',
      async () => {
        const chatPath = (await invoke('get_local_models')).find((m) => m.id === modelId).local_path;
        const cutPath = (await invoke('get_local_models')).find((m) => m.id === CUT_REPO).local_path;
        await nav('perf');
        // A path typed for the load test is not what auto-tune measures.
        await page.getByTestId('perf-model-path').fill(cutPath);
        await page.getByTestId('perf-autotune-model').getByText(modelId).waitFor(WAIT);
        const asked = page.waitForRequest((r) => r.url().endsWith('/invoke') && r.postData()?.includes('"run_mlx_auto_tune_benchmark"'));
        await page.getByTestId('perf-autotune').click();
        const args = JSON.parse((await asked).postData()).args.args;
        assert.equal(args.modelId, modelId);
        assert.equal(args.modelPath, chatPath);
        assert.equal(args.persist, true);
        await page.getByTestId('perf-autotune-result').waitFor(LOAD_WAIT);
        const shown = await page.getByTestId('perf-autotune-result').innerText();
        assert.match(shown, /已写入模型配置/);
        const profile = await invoke('get_mlx_model_profile', { modelId });
        assert.ok(profile?.tuningRunMeta, JSON.stringify(profile));
        assert.equal(await invoke('get_mlx_model_profile', { modelId: CUT_REPO }), null);
        // MLX on Linux ignores the CPU thread count: the page reports the
        // measured speed and names no thread count as the best, nor is one stored.
        assert.match(shown, /线程数不影响速度/);
        assert.doesNotMatch(shown, /最优线程数 \d|threads=\d/);
        assert.equal(profile.tuningRunMeta.bestMlxCpuThreads, undefined, JSON.stringify(profile));
        await screenshotBoth('perf-autotune');
        await page.getByTestId('language-toggle').click();
        await page.getByTestId('perf-autotune').click();
        await page.getByTestId('perf-autotune-result').getByText(/ignores the CPU thread count/).waitFor(LOAD_WAIT);
        assert.doesNotMatch(await page.getByTestId('perf-autotune-result').innerText(), /[\u4e00-\u9fff]|Best threads/);
        await screenshotBoth('perf-autotune-en');
        await page.getByTestId('language-toggle').click();
      },
    ],
    [
      'a model named without a size loads by its bytes, and one this machine cannot hold is told so without advice that cannot help',
      async () => {
        // At the lowest MLX memory limit (half the memory, about 12 GB here) a
        // small model whose name gives no size still fits: it is as large as its files.
        await invoke('set_mlx_metal_memory_pool_fraction', { fraction: 0.5 });
        await nav('models');
        await page.getByRole('button', { name: '刷新', exact: true }).last().click();
        const unsized = libraryCard(UNSIZED_REPO);
        await unsized.getByRole('button', { name: '加载模型' }).click();
        const outcome = await Promise.race([
          unsized.getByRole('button', { name: '已加载' }).waitFor(LOAD_WAIT).then(() => 'loaded'),
          page.getByTestId('load-error-dialog').waitFor(LOAD_WAIT).then(() => 'failed'),
        ]);
        if (outcome === 'failed') assert.fail(await page.getByTestId('load-error-dialog').locator('pre').innerText());
        await page.locator(`[data-testid=loaded-model][data-model-id="${UNSIZED_REPO}"]`).getByRole('button', { name: '卸载' }).click();
        await unsized.getByRole('button', { name: '加载模型' }).waitFor(WAIT);
        // The road goes on with the first model as the chat model.
        const chatChoice = page.locator(`[data-testid=loaded-model][data-model-id="${modelId}"]`).getByRole('button', { name: '选用为对话模型' });
        if ((await chatChoice.count()) > 0) await chatChoice.click();

        // At the highest limit a model larger than the memory is refused with
        // the budget named for what it is and no advice to raise the limit, in
        // the page's language alone.
        await invoke('set_mlx_metal_memory_pool_fraction', { fraction: 0.98 });
        const expected = {
          'zh-CN': { says: /本机内存放不下该模型/, never: /调高|Raise|Preflight|Metal|统一内存| \/ / },
          en: { says: /does not fit this machine's memory/, never: /[\u4e00-\u9fff]|Raise|Metal|unified| \/ / },
        };
        for (const locale of ['zh-CN', 'en']) {
          const lang = await page.evaluate(() => document.documentElement.lang);
          if (lang !== locale) await page.getByTestId('language-toggle').click();
          const load = locale === 'en' ? 'Load model' : '加载模型';
          await libraryCard(HUGE_REPO).getByRole('button', { name: load }).click();
          const dialog = page.getByTestId('load-error-dialog');
          await dialog.waitFor(WAIT);
          const text = await dialog.locator('pre').innerText();
          assert.match(text, expected[locale].says, text);
          assert.doesNotMatch(text, expected[locale].never, text);
          await screenshotBoth(`models-too-large-${locale}`);
          await dialog.getByRole('button', { name: locale === 'en' ? 'Close' : '关闭' }).click();
          await dialog.waitFor({ state: 'detached', ...WAIT });
        }
        await page.getByTestId('language-toggle').click();
        await invoke('set_mlx_metal_memory_pool_fraction', { fraction: 0.9 });
        assert.deepEqual(await invoke('get_loaded_model_ids'), [modelId]);
      },
    ],
    [
      'a picture goes to a vision checkpoint whose name has no vision marker, and is answered',
      async () => {
        // The text model refuses it with one message, in the page's language.
        await nav('chat');
        await page.getByTestId('chat-file-input').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
        await page.getByTestId('chat-pending-files').getByText('dot.png').waitFor(WAIT);
        await page.getByTestId('chat-input').fill('what is this picture');
        await page.getByTestId('chat-input').press('Enter');
        const refused = page.locator('[data-testid="chat-message-assistant"] .chat-bubble').last();
        await refused.getByText(`模型 ${modelId} 不能读取图片、音频或视频`).waitFor(WAIT);
        assert.equal(await toast('生成失败').count(), 0);
        await assertNoUntrueText('chat refusal');
        await screenshotBoth('chat-refused');

        await nav('models');
        const card = libraryCard(VLM_REPO);
        await card.getByRole('button', { name: '加载模型' }).click();
        await card.getByRole('button', { name: '已加载' }).waitFor(LOAD_WAIT);
        await nav('chat');
        await page.getByTestId('chat-file-input').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
        await page.getByTestId('chat-pending-files').getByText('dot.png').waitFor(WAIT);
        await page.getByTestId('chat-input').fill('what is this picture');
        await page.getByTestId('chat-input').press('Enter');
        await page.locator('[data-testid="chat-message-user"] img').last().waitFor(WAIT);
        const bubble = page.locator('[data-testid="chat-message-assistant"] .chat-bubble').last();
        await bubble.getByText(/w0 w1/).waitFor(LOAD_WAIT);
        assert.equal(await toast('生成失败').count(), 0);
        await assertNoUntrueText('chat');
        await screenshotBoth('chat-picture');
        // The road goes on with the text model as the chat model.
        await nav('models');
        await page.locator(`[data-testid=loaded-model][data-model-id="${modelId}"]`).getByRole('button', { name: '选用为对话模型' }).click();
      },
    ],
    [
      'a key made on the API-keys page and the local server started there answer the openai client',
      async () => {
        await nav('apikeys');
        apiPort = await freePort();
        // The field shows the saved port once the page has read the server's state.
        await page.getByTestId('server-base-url').waitFor(WAIT);
        await page.getByTestId('server-port').fill(String(apiPort));
        await page.getByRole('button', { name: '保存端口' }).click();
        await page.getByTestId('server-base-url').getByText(`http://127.0.0.1:${apiPort}/v1`).waitFor(WAIT);
        await page.getByRole('button', { name: '启动', exact: true }).click();
        await toast('本地 API 已启动').waitFor(WAIT);
        await page.getByTestId('create-open').click();
        await page.getByTestId('field-name').fill('first client');
        await page.getByTestId('create-submit').click();
        await toast('API Key 创建成功').waitFor(WAIT);
        const banner = page.getByTestId('secret-banner');
        await banner.getByTestId('secret-toggle').click();
        apiSecret = (await banner.getByTestId('secret-value').textContent()).trim();
        assert.match(apiSecret, /^sk-/);
        await screenshotBoth('apikeys');

        const client = new OpenAI({ baseURL: `http://127.0.0.1:${apiPort}/v1`, apiKey: apiSecret, maxRetries: 0, timeout: 300_000 });
        const listed = await client.models.list();
        assert.ok(listed.data.some((m) => m.id === modelId), JSON.stringify(listed.data));
        const answer = await client.chat.completions.create({ model: modelId, messages: [{ role: 'user', content: 'hello' }], max_tokens: 16 });
        assert.ok((answer.choices[0].message.content ?? '').trim() !== '', JSON.stringify(answer));
        // The vision checkpoint without a vision name takes a picture over the API too.
        const picture = await client.chat.completions.create(
          {
            model: VLM_REPO,
            max_tokens: 16,
            messages: [
              {
                role: 'user',
                content: [
                  { type: 'text', text: 'what is this picture' },
                  { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG.toString('base64')}` } },
                ],
              },
            ],
          },
          { headers: { 'x-vesmar-http-vlm': '1' } },
        );
        assert.match(picture.choices[0].message.content ?? '', /w0/, JSON.stringify(picture));
        await assert.rejects(
          new OpenAI({ baseURL: `http://127.0.0.1:${apiPort}/v1`, apiKey: 'sk-not-a-key', maxRetries: 0 }).models.list(),
          OpenAI.AuthenticationError,
        );
      },
    ],
    [
      'the local API bar lists only addresses that answer',
      async () => {
        // The server above listens on 127.0.0.1: a LAN address would refuse.
        await nav('models');
        // The list comes with the server's status, which the page asks for once it opens.
        const options = page.locator('select.api-address option');
        await options.first().waitFor({ state: 'attached' });
        const urls = await options.evaluateAll((all) => all.map((o) => o.value));
        assert.ok(urls.length > 0);
        for (const url of urls) {
          assert.equal(new URL(url).hostname, '127.0.0.1', `listed: ${urls.join(', ')}`);
          const base = url.endsWith('/v1') ? url : `${url}/v1`;
          const answer = await fetch(`${base}/models`, { headers: { Authorization: `Bearer ${apiSecret}` } });
          assert.equal(answer.status, 200, url);
        }
      },
    ],
    [
      'a load test whose every request fails shows no latency and keeps its reason inside the toast',
      async () => {
        await nav('perf');
        // A folder that is no model, under a long name that does not break by itself.
        const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'road-'));
        const broken = path.join(scratch, `broken-model-${'x'.repeat(120)}`);
        fs.mkdirSync(broken);
        await page.getByTestId('perf-model-path').fill(broken);
        await page.getByTestId('perf-start').click();
        const failed = toast('压测失败：');
        await failed.waitFor(LOAD_WAIT);
        const report = page.getByTestId('perf-report');
        await report.waitFor(WAIT);
        for (const id of ['perf-latency', 'perf-first-token']) {
          assert.equal((await page.getByTestId(id).locator('.figure-value').innerText()).trim(), '无', id);
        }
        assert.doesNotMatch(await report.innerText(), /0\.0 ms/);
        const box = await page.locator('.toast', { has: failed }).evaluate((el) => {
          const own = el.getBoundingClientRect();
          const spill = [...el.querySelectorAll('*')].filter((child) => child.getBoundingClientRect().right > own.right + 1);
          return { spill: spill.length, wider: el.scrollWidth > el.clientWidth + 1 };
        });
        assert.deepEqual(box, { spill: 0, wider: false });
        await screenshotBoth('perf-all-failed');
        // The report in both sizes and languages.
        const faults = [];
        await inEverySizeAndLanguage(async (width, height, locale) => {
          await report.scrollIntoViewIfNeeded();
          for (const fault of await page.evaluate(layoutFaults)) faults.push(`perf report ${width}×${height} ${locale}: ${fault}`);
          await page.screenshot({ path: screenshotPath(`road-perf-report-${width}-${locale}`) });
        });
        if ((await page.evaluate(() => document.documentElement.lang)) !== 'zh-CN') await page.getByTestId('language-toggle').click();
        await page.setViewportSize({ width: 1400, height: 900 });
        await page.getByTestId('perf-model-path').fill('');
        fs.rmSync(scratch, { recursive: true, force: true });
        assert.deepEqual(faults, []);
      },
    ],
    [
      'every page lays out in both sizes, languages and themes',
      async () => {
        // Rows for the tables: a batch run and an upgrade check.
        await invoke('batch_completions', { requests: [{ id: 'road-1', prompt: 'hello', max_tokens: 8, temperature: 0.7, model_id: modelId }] });
        await invoke('trigger_upgrade_preflight', { modelFamily: 'other', modelPath: null }).catch(() => undefined);
        const pages = await page.locator('.nav-item').evaluateAll((items) => items.map((item) => item.dataset.page));
        const faults = [];
        await inEverySizeAndLanguage(async (width, height, locale) => {
          for (const id of pages) {
            await nav(id);
            await page.waitForTimeout(400);
            for (const fault of await page.evaluate(layoutFaults)) faults.push(`${id} ${width}×${height} ${locale}: ${fault}`);
            // The whole page, however long: the window grows to hold it.
            const tall = await page.evaluate(() => document.querySelector('.page-head').offsetHeight + document.querySelector('.page').scrollHeight);
            if (tall > height) await page.setViewportSize({ width, height: tall });
            for (const theme of ['dark', 'light']) {
              await page.evaluate((light) => document.documentElement.classList.toggle('light', light), theme === 'light');
              await page.screenshot({ path: screenshotPath(`road-page-${id}-${width}-${locale}-${theme}`) });
            }
            await page.evaluate(() => document.documentElement.classList.remove('light'));
            if (tall > height) await page.setViewportSize({ width, height });
            if (id === 'models') {
              await page.getByTestId('server-settings').click();
              await page.getByTestId('dialog-port').waitFor(WAIT);
              await page.screenshot({ path: screenshotPath(`road-page-models-server-${width}-${locale}`) });
              for (const fault of await page.evaluate(layoutFaults)) faults.push(`models dialog ${width}×${height} ${locale}: ${fault}`);
              await page.keyboard.press('Escape');
              await page.getByTestId('dialog-port').waitFor({ state: 'detached', ...WAIT });
            }
          }
        });
        await page.evaluate(() => document.documentElement.classList.remove('light'));
        assert.deepEqual(faults, []);
      },
    ],
  ]);
} finally {
  if (process.exitCode) await page.screenshot({ path: screenshotPath('road-failure') }).catch(() => undefined);
  await browser.close();
  await core.stop();
  hub.stop();
}
