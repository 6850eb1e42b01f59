// The core's own texts as the window shows them, in Chromium against the real
// core, in both languages, and after the language is switched while they are
// on screen: the cache page's clearing notices, the download rows of files
// that did not finish or whose GGUF header is wrong, and a load's success
// beside a preheat that gave up behind a busy worker.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { hubCoreEnv, startHub, tinyModelDir } from './hub_fixture.mjs';
import { commandValue, invokeFromPage, launchBrowser, makeTempDir, openPage, pollUntil, prefsFilledEarlier, runCases, screenshotPath, startCore } from './support.mjs';

const WAIT = { timeout: 60_000 };
const LOAD_WAIT = { timeout: 300_000 };
const root = path.resolve(import.meta.dirname, '../..');
// Chinese script anywhere in a text.
const HAN = /[\u4e00-\u9fff]/;

const browser = await launchBrowser();
const cores = [];
const hubs = [];
let page;

const nav = (id) => page.locator(`.nav-item[data-page=${id}]`).click();
const language = () => page.evaluate(() => document.documentElement.lang);
// Switches the language without moving the mouse, so a toast under the
// pointer keeps its countdown paused.
async function switchLanguage() {
  const before = await language();
  await page.evaluate(() => document.querySelector('[data-testid=language-toggle]').click());
  await pollUntil(async () => (await language()) !== before, WAIT, () => 'the language did not change');
}
// The toast with this title, held on screen by the pointer; the answer finds
// it by its id, whatever language it reads in later.
async function heldToast(title, wait = WAIT) {
  const toast = page.locator('.toast', { has: page.locator('.toast-title', { hasText: title }) }).first();
  await toast.waitFor(wait);
  await toast.hover();
  return page.locator(`.toast[data-toast-id="${await toast.getAttribute('data-toast-id')}"]`);
}
const messageOf = async (toast) => (await toast.locator('.toast-message').innerText()).trim();

async function openShell(core) {
  page = await openPage(browser, core, { viewport: { width: 1400, height: 900 }, initScript: prefsFilledEarlier });
  await invokeFromPage(page, 'set_onboarding_completed', { done: true });
  await page.reload();
  await page.locator('.nav-item').first().waitFor(WAIT);
}

// A GGUF repository of one file on the fixture Hub.
async function ggufRepo(hub, repo, size) {
  await hub.control('repo', { id: repo, tags: ['gguf'], files: [{ path: 'model-Q4_K_M.gguf', size, gguf: true }] });
}

// Creates and starts the repository's download and waits until it ends.
async function download(repo) {
  const [id] = await commandValue(page, 'create_download_task', { modelId: repo });
  await commandValue(page, 'start_download', { taskId: id });
  await pollUntil(
    async () => ['Completed', 'Failed'].includes((await commandValue(page, 'get_download_task', { taskId: id }))?.status),
    WAIT,
    () => `${repo} did not end`,
  );
  return id;
}

try {
  await runCases([
    [
      'the cache page\'s notices read in the window\'s language, also once it changes',
      async () => {
        const core = await startCore({ env: { HF_HUB_CACHE: path.join(os.tmpdir(), `norvix-e2e-no-hub-cache-${process.pid}`) } });
        cores.push(core);
        await openShell(core);
        await nav('cache');
        // L1 in Chinese: its folder does not exist.
        await page.getByTestId('cache-clear-l1').click();
        let toast = await heldToast('缓存已清空');
        assert.equal(await messageOf(toast), 'L1 HF Hub 缓存目录 目录不存在，无需清空。');
        await page.screenshot({ path: screenshotPath('languages-cache-l1-zh') });
        await switchLanguage();
        await toast.locator('.toast-title', { hasText: 'Cache cleared' }).waitFor(WAIT);
        assert.equal(await messageOf(toast), 'The L1 Hugging Face Hub cache folder does not exist; there is nothing to clear.');
        await page.screenshot({ path: screenshotPath('languages-cache-l1-en') });
        await toast.locator('.toast-close').click();

        // L3 in English, then back in Chinese.
        await page.getByTestId('cache-clear-l3').click();
        toast = await heldToast('Cache cleared');
        const english = await messageOf(toast);
        assert.match(english, /^Cleared the L3 app cache folder \(.+\), freeing about [\d.]+ [KMG]?B\. The Hugging Face Hub cache and the local models folder were not changed\.$/);
        await page.screenshot({ path: screenshotPath('languages-cache-l3-en') });
        await switchLanguage();
        await toast.locator('.toast-title', { hasText: '缓存已清空' }).waitFor(WAIT);
        assert.match(await messageOf(toast), /^已清空 L3 应用缓存目录（.+），释放约 [\d.]+ [KMG]?B。 Hugging Face Hub 与本机模型目录未修改。$/);
        await page.screenshot({ path: screenshotPath('languages-cache-l3-zh') });
        await page.close();
        await core.stop();
      },
    ],
    [
      'download rows of an unfinished file and of wrong GGUF headers read in both languages',
      async () => {
        const hub = await startHub();
        hubs.push(hub);
        const SIZE = 123825;
        const CUT = 123544;
        await ggufRepo(hub, 'org/cut-GGUF', SIZE);
        await ggufRepo(hub, 'org/bad-head-GGUF', SIZE);
        await ggufRepo(hub, 'org/damaged-GGUF', SIZE);
        await hub.control('patch', { name: 'org/bad-head-GGUF/model-Q4_K_M.gguf', bad_magic: true });
        const core = await startCore({ env: hubCoreEnv(hub) });
        cores.push(core);
        await openShell(core);
        const file = (repo) => path.join(core.home, 'Downloads/Norvix/models', repo.replace('/', '__'), 'model-Q4_K_M.gguf');

        assert.equal((await commandValue(page, 'get_download_task', { taskId: await download('org/cut-GGUF') })).status, 'Completed');
        fs.truncateSync(file('org/cut-GGUF'), CUT);
        assert.equal((await commandValue(page, 'get_download_task', { taskId: await download('org/bad-head-GGUF') })).status, 'Failed');
        assert.equal((await commandValue(page, 'get_download_task', { taskId: await download('org/damaged-GGUF') })).status, 'Completed');
        const damaged = fs.openSync(file('org/damaged-GGUF'), 'r+');
        fs.writeSync(damaged, Buffer.from('XXXX'), 0, 4, 0);
        fs.closeSync(damaged);

        const rows = {
          'org/cut-GGUF': {
            'zh-CN': `文件未下完（${CUT} / ${SIZE} 字节），请点击「继续下载」续传`,
            en: `The file is not fully downloaded (${CUT} / ${SIZE} bytes). Press "Resume" to continue it`,
          },
          'org/bad-head-GGUF': {
            'zh-CN': '文件头不是有效 GGUF（可能损坏）。请删除后重新下载或换镜像。',
            en: 'The file header is not a valid GGUF header (the file may be damaged). Delete it and download again, or switch mirrors.',
          },
          'org/damaged-GGUF': {
            'zh-CN': '完整性校验：文件头不是有效 GGUF（可能损坏或未下完）。请点击「继续下载」续传或删除后重下。',
            en: 'Integrity check: the file header is not a valid GGUF header (the file may be damaged or unfinished). Press "Resume" to continue, or delete it and download again.',
          },
        };
        await nav('discover');
        for (const locale of ['zh-CN', 'en']) {
          if ((await language()) !== locale) await switchLanguage();
          for (const [repo, texts] of Object.entries(rows)) {
            const row = page.getByTestId('download-task').filter({ hasText: repo });
            // The listing the page reads every few seconds heals and checks the tasks.
            await row.locator('.dl-task-error').waitFor(WAIT);
            assert.equal((await row.locator('.dl-task-error').innerText()).trim(), texts[locale], repo);
            if (locale === 'en') assert.doesNotMatch(await row.innerText(), HAN, repo);
          }
          await page.getByTestId('download-task').first().scrollIntoViewIfNeeded();
          await page.screenshot({ path: screenshotPath(`languages-download-rows-${locale}`) });
        }
        await page.close();
        await core.stop();
        hub.stop();
      },
    ],
    [
      'a load\'s success and a preheat behind a busy worker read in the language the window switches to',
      async () => {
        const holds = makeTempDir('norvix-e2e-holds-');
        const core = await startCore({
          env: {
            VESMAR_MLX_WORKER_SCRIPT: path.join(root, 'tests/support/fake_mlx_worker.py'),
            VESMAR_MLX_SCRIPT: path.join(root, 'tests/support/fake_mlx_chat.py'),
            VESMAR_MLX_RESIDENT: undefined,
            VESMAR_MODEL_PATH: undefined,
            FAKE_HOLD_DIR: holds,
            VESMAR_DESKTOP_WORKER_WAIT_SECS: '1',
          },
        });
        cores.push(core);
        const repo = 'org/tiny-0.5b-mlx';
        const folder = path.join(core.home, 'Downloads/Norvix/models', repo.replace('/', '__'));
        fs.mkdirSync(folder, { recursive: true });
        for (const name of fs.readdirSync(tinyModelDir())) fs.copyFileSync(path.join(tinyModelDir(), name), path.join(folder, name));
        await openShell(core);
        await nav('models');
        await page.getByTestId('library-model').filter({ hasText: repo }).getByRole('button', { name: '加载模型' }).click();
        // Loading verifies the model with an inference.
        const loaded = await heldToast('模型已加载', LOAD_WAIT);
        assert.match(await messageOf(loaded), /^模型已加载并通过试推理（MLX 可正常生成，约 \d+(?: ms|\.\ds)）。$/);
        await page.screenshot({ path: screenshotPath('languages-load-zh') });
        await switchLanguage();
        await loaded.locator('.toast-title', { hasText: 'Model loaded' }).waitFor(WAIT);
        assert.match(await messageOf(loaded), /^Model loaded and verified \(MLX OK, ~\d+(?: ms|\.\ds)\)\.$/);
        await page.screenshot({ path: screenshotPath('languages-load-en') });
        await loaded.locator('.toast-close').click();
        await switchLanguage();

        // A chat holds the worker; the preheat gives up after its 1 s wait.
        const chat = invokeFromPage(page, 'chat_completion', {
          messages: [{ role: 'user', content: 'hold busy' }],
          modelId: repo,
          thinkingMode: null,
          maxTokensOverride: null,
        });
        await pollUntil(() => fs.existsSync(path.join(holds, 'held-busy')), WAIT, () => 'the chat did not hold the worker');
        await nav('preheat');
        await page.getByTestId('preheat-start').click();
        const busy = await heldToast('常驻推理进程一直在处理其他请求，等待 1 秒后放弃；请稍后重试');
        await page.screenshot({ path: screenshotPath('languages-preheat-busy-zh') });
        await switchLanguage();
        await busy.locator('.toast-title', { hasText: 'The resident worker stayed busy with other requests for 1 s; try again later' }).waitFor(WAIT);
        const status = await page.getByTestId('preheat-status').innerText();
        assert.match(status, /The resident worker stayed busy with other requests for 1 s; try again later/);
        assert.doesNotMatch(`${await busy.innerText()}\n${status}`, HAN);
        await page.screenshot({ path: screenshotPath('languages-preheat-busy-en') });
        fs.writeFileSync(path.join(holds, 'release-busy'), '');
        assert.equal((await chat).ok, true);
        await page.close();
        await core.stop();
      },
    ],
  ]);
} finally {
  if (process.exitCode && page && !page.isClosed()) await page.screenshot({ path: screenshotPath('languages-failure') });
  await browser.close();
  for (const core of cores) await core.stop();
  // A hub left running would keep this process alive after a failure.
  for (const hub of hubs) hub.stop();
}
