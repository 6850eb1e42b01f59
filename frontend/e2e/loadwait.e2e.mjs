// A model load behind a resident worker busy with a chat, in Chromium against
// the real core (the fake worker scripts), in both languages: the load ends
// at its bound with the dialog saying the worker stayed busy, while the chat
// still holds the worker; "Unload all" during such a load stops it with a
// plain notice instead of a failure, counting the stopped load apart from the
// model it unloaded; and a chat and a preheat waiting for that worker, whose
// model is unloaded meanwhile, say so in the window's language, the preheat
// page reading idle rather than failed, also once the model is loaded again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { tinyModelDir } from './hub_fixture.mjs';
import { commandValue, invokeFromPage, launchBrowser, makeTempDir, openShell, pollUntil, prefsFilledEarlier, runCases, screenshotPath, startCore, toEnglish } from './support.mjs';

const WAIT = { timeout: 60_000 };
// The first load starts the fake resident worker.
const LOAD_WAIT = { timeout: 300_000 };
const root = path.resolve(import.meta.dirname, '../..');
const CHAT_MODEL = 'org/tiny-0.5b-mlx';
const WAITING_MODEL = 'org/tiny-rerank-0.5b-mlx';

function addToLibrary(home, repo) {
  const folder = path.join(home, 'Downloads/Norvix/models', repo.replace('/', '__'));
  fs.mkdirSync(folder, { recursive: true });
  for (const name of fs.readdirSync(tinyModelDir())) fs.copyFileSync(path.join(tinyModelDir(), name), path.join(folder, name));
}

// The fake worker scripts, the resident one on; "hold TAG" in a prompt holds
// the worker until the test releases TAG in `holds`.
function fakeWorkers(holds, waitSecs) {
  return {
    VESMAR_MLX_WORKER_SCRIPT: path.join(root, 'tests/support/fake_mlx_worker.py'),
    VESMAR_MLX_SCRIPT: path.join(root, 'tests/support/fake_mlx_chat.py'),
    VESMAR_MLX_RESIDENT: undefined,
    VESMAR_MODEL_PATH: undefined,
    FAKE_HOLD_DIR: holds,
    VESMAR_DESKTOP_WORKER_WAIT_SECS: String(waitSecs),
  };
}

const shell = (core) => openShell(browser, core, WAIT, { initScript: prefsFilledEarlier });

const browser = await launchBrowser();
let page;
const cores = [];
const nav = (id) => page.locator(`.nav-item[data-page=${id}]`).click();
const toast = (title) => page.locator('.toast', { has: page.locator('.toast-title', { hasText: title }) });
const card = (repo) => page.getByTestId('library-model').filter({ hasText: repo });


// Loads the chat model through its card and starts a chat on it that holds
// the worker until `tag` is released; answers { chat: the chat's promise }
// (wrapped, so awaiting this does not wait for the chat).
async function busyChat(holds, tag, loadLabel, loadedTitle) {
  await nav('models');
  await card(CHAT_MODEL).getByRole('button', { name: loadLabel }).click();
  // A toast of an earlier round is shown again in the window's language, so
  // the core's list tells when this load has ended.
  await pollUntil(
    async () => (await commandValue(page, 'get_loaded_model_ids')).includes(CHAT_MODEL),
    LOAD_WAIT,
    () => 'the chat model did not load',
  );
  await toast(loadedTitle).last().waitFor(WAIT);
  const chat = invokeFromPage(page, 'chat_completion', {
    messages: [{ role: 'user', content: `hold ${tag}` }],
    modelId: CHAT_MODEL,
    thinkingMode: null,
    maxTokensOverride: null,
  });
  await pollUntil(() => fs.existsSync(path.join(holds, `held-${tag}`)), WAIT, () => 'the chat did not hold the worker');
  return { chat };
}

const stillHeld = (holds, tag) => fs.existsSync(path.join(holds, `held-${tag}`)) && !fs.existsSync(path.join(holds, `release-${tag}`));

try {
  await runCases([
    [
      'a load behind a busy worker ends at its bound with the dialog saying so, while the chat still holds the worker',
      async () => {
        const holds = makeTempDir('norvix-e2e-holds-');
        const core = await startCore({ env: fakeWorkers(holds, 1) });
        cores.push(core);
        addToLibrary(core.home, CHAT_MODEL);
        addToLibrary(core.home, WAITING_MODEL);
        page = await shell(core);
        const { chat } = await busyChat(holds, 'busy', '加载模型', '模型已加载');

        await card(WAITING_MODEL).getByRole('button', { name: '加载模型' }).click();
        const dialog = page.getByRole('dialog', { name: '模型加载失败' });
        await dialog.waitFor(WAIT);
        assert.ok(stillHeld(holds, 'busy'), 'the dialog came only once the chat let the worker go');
        assert.equal(await dialog.locator('pre').innerText(), '常驻推理进程一直在处理其他请求，等待 1 秒后放弃试推理，模型未加载；请稍后重试。');
        assert.deepEqual(await commandValue(page, 'get_loaded_model_ids'), [CHAT_MODEL]);
        await page.screenshot({ path: screenshotPath('loadwait-timeout-zh') });
        await dialog.getByRole('button', { name: '关闭' }).click();
        await dialog.waitFor({ state: 'hidden', ...WAIT });
        // The card offers the load again.
        await card(WAITING_MODEL).getByRole('button', { name: '加载模型' }).waitFor(WAIT);

        await toEnglish(page, WAIT);
        await nav('models');
        await card(WAITING_MODEL).getByRole('button', { name: 'Load model' }).click();
        const english = page.getByRole('dialog', { name: 'Model failed to load' });
        await english.waitFor(WAIT);
        assert.ok(stillHeld(holds, 'busy'), 'the dialog came only once the chat let the worker go');
        assert.equal(
          await english.locator('pre').innerText(),
          'The resident worker stayed busy with other requests for 1 s, so the test inference could not run and the model was not loaded. Try again later.',
        );
        await page.screenshot({ path: screenshotPath('loadwait-timeout-en') });
        fs.writeFileSync(path.join(holds, 'release-busy'), '');
        assert.equal((await chat).ok, true);
        await page.close();
        await core.stop();
      },
    ],
    [
      '"Unload all" during a load waiting for the busy worker stops it with a plain notice and counts it apart',
      async () => {
        const holds = makeTempDir('norvix-e2e-holds-');
        // A bound far longer than the test: only the unload can end the load.
        const core = await startCore({ env: fakeWorkers(holds, 3600) });
        cores.push(core);
        addToLibrary(core.home, CHAT_MODEL);
        addToLibrary(core.home, WAITING_MODEL);
        page = await shell(core);
        const languages = [
          {
            tag: 'zh',
            load: '加载模型',
            loading: '加载中…',
            loaded: '模型已加载',
            unloadAll: '全部卸载',
            stopped: '加载已停止',
            stoppedDetail: `${WAITING_MODEL} 在加载完成前已被卸载，未加载`,
            unloaded: '已卸载',
            count: '已卸载 1 个模型，并停止了 1 个尚未完成的加载',
            failed: '模型加载失败',
          },
          {
            tag: 'en',
            load: 'Load model',
            loading: 'Loading…',
            loaded: 'Model loaded',
            unloadAll: 'Unload all',
            stopped: 'Load stopped',
            stoppedDetail: `${WAITING_MODEL} was unloaded before its load finished; it is not loaded`,
            unloaded: 'Unloaded',
            count: 'Unloaded 1 model and stopped 1 load that had not finished',
            failed: 'Model failed to load',
          },
        ];
        for (const l of languages) {
          if (l.tag === 'en') await toEnglish(page, WAIT);
          const { chat } = await busyChat(holds, l.tag, l.load, l.loaded);
          // The core has registered the model (its log says so once more) and
          // its warm-up waits for the worker.
          const registered = `模型加载成功: ${WAITING_MODEL}`;
          const seen = (await commandValue(page, 'get_app_log_tail', { maxLines: 2000 })).split(registered).length;
          await card(WAITING_MODEL).getByRole('button', { name: l.load }).click();
          await card(WAITING_MODEL).getByRole('button', { name: l.loading }).waitFor(WAIT);
          await pollUntil(
            async () => (await commandValue(page, 'get_app_log_tail', { maxLines: 2000 })).split(registered).length > seen,
            WAIT,
            () => 'the waiting load did not register its model',
          );
          await page.getByRole('button', { name: l.unloadAll }).click();
          const stopped = toast(l.stopped);
          await stopped.waitFor(WAIT);
          assert.equal(await stopped.locator('.toast-message').innerText(), l.stoppedDetail);
          const unloaded = toast(l.unloaded).filter({ hasText: l.count });
          await unloaded.waitFor(WAIT);
          // Both came while the chat still holds the worker.
          assert.ok(stillHeld(holds, l.tag), 'the unload waited for the chat to let the worker go');
          assert.equal(await page.getByRole('dialog', { name: l.failed }).count(), 0, 'the stopped load opened the failure dialog');
          await card(WAITING_MODEL).getByRole('button', { name: l.load }).waitFor(WAIT);
          assert.deepEqual(await commandValue(page, 'get_loaded_model_ids'), []);
          await page.screenshot({ path: screenshotPath(`loadwait-unload-all-${l.tag}`) });
          fs.writeFileSync(path.join(holds, `release-${l.tag}`), '');
          // The chat ends whole; the worker of the unloaded model goes after it.
          assert.equal((await chat).ok, true);
        }
        await page.close();
        await core.stop();
      },
    ],
    [
      'a chat and a preheat waiting for the busy worker, their model unloaded, say so in the window\'s language',
      async () => {
        const holds = makeTempDir('norvix-e2e-holds-');
        const core = await startCore({ env: fakeWorkers(holds, 3600) });
        cores.push(core);
        addToLibrary(core.home, CHAT_MODEL);
        page = await shell(core);
        const log = () => commandValue(page, 'get_app_log_tail', { maxLines: 2000 });
        // Waits until the log holds `line` once more than it did before `act`.
        const logged = async (line, act, what) => {
          const seen = (await log()).split(line).length;
          await act();
          await pollUntil(async () => (await log()).split(line).length > seen, WAIT, () => what);
        };
        const languages = [
          {
            tag: 'zh',
            load: '加载模型',
            loaded: '模型已加载',
            unloadAll: '全部卸载',
            chatTitle: '模型已卸载',
            chatDetail: '模型在回答完成前已被卸载；重新加载后即可继续对话',
            bubble: '没有回答：模型在回答完成前已被卸载。请在模型页重新加载后再发送。',
            preheatTitle: '预热已停止',
            preheatDetail: `${CHAT_MODEL} 在预热完成前已被卸载，未预热`,
            idle: '空闲',
          },
          {
            tag: 'en',
            load: 'Load model',
            loaded: 'Model loaded',
            unloadAll: 'Unload all',
            chatTitle: 'Model unloaded',
            chatDetail: 'The model was unloaded before it finished answering; load it again to go on chatting',
            bubble: 'No answer: the model was unloaded before it finished. Load it again on the models page, then send again.',
            preheatTitle: 'Preheat stopped',
            preheatDetail: `${CHAT_MODEL} was unloaded before its preheat finished; it is not preheated`,
            idle: 'Idle',
          },
        ];
        for (const l of languages) {
          if (l.tag === 'en') await toEnglish(page, WAIT);
          const tag = `unloaded-${l.tag}`;
          const { chat } = await busyChat(holds, tag, l.load, l.loaded);
          // A chat from the page, its model's files found, waits for the worker.
          await nav('chat');
          await logged(
            'chat.stream.inference.prepared',
            async () => {
              await page.getByTestId('chat-input').fill('are you there');
              await page.getByTestId('chat-input').press('Enter');
            },
            'the chat did not reach the worker',
          );
          // So does a preheat of the same model.
          await nav('preheat');
          await logged(`preheat_model reserve plan: model=${CHAT_MODEL}`, () => page.getByTestId('preheat-start').click(), 'the preheat did not reach the worker');
          assert.ok(stillHeld(holds, tag));
          // The model is unloaded under both, the preheat page still open.
          await commandValue(page, 'unload_model', {});
          const stopped = toast(l.preheatTitle);
          await stopped.waitFor(WAIT);
          assert.equal(await stopped.locator('.toast-message').innerText(), l.preheatDetail);
          const unloaded = toast(l.chatTitle);
          await unloaded.waitFor(WAIT);
          assert.equal(await unloaded.locator('.toast-message').innerText(), l.chatDetail);
          assert.equal(await page.locator('.toast-error').count(), 0, 'an unload was told as a failure');
          await page.getByTestId('preheat-status-text').getByText(l.idle, { exact: true }).waitFor(WAIT);
          assert.doesNotMatch(await page.getByTestId('preheat-status').innerText(), /预热完成前|取消错误|Cancelled/);
          await page.screenshot({ path: screenshotPath(`unloaded-preheat-${l.tag}`) });
          await nav('chat');
          const reply = page.locator('[data-testid="chat-message-assistant"] .chat-bubble').last();
          await reply.getByText(l.bubble, { exact: true }).waitFor(WAIT);
          await page.screenshot({ path: screenshotPath(`unloaded-chat-${l.tag}`) });
          fs.writeFileSync(path.join(holds, `release-${tag}`), '');
          assert.equal((await chat).ok, true);

          // Loaded again, the model's preheat status is still idle, no error shown.
          await nav('models');
          await card(CHAT_MODEL).getByRole('button', { name: l.load }).click();
          await pollUntil(async () => (await commandValue(page, 'get_loaded_model_ids')).includes(CHAT_MODEL), LOAD_WAIT, () => 'not loaded again');
          await nav('preheat');
          await page.getByTestId('preheat-status-text').getByText(l.idle, { exact: true }).waitFor(WAIT);
          assert.doesNotMatch(await page.getByTestId('preheat-status').innerText(), /预热完成前|取消错误|Cancelled/);
          await page.screenshot({ path: screenshotPath(`unloaded-preheat-again-${l.tag}`) });
          await nav('models');
          await page.getByRole('button', { name: l.unloadAll }).click();
          await card(CHAT_MODEL).getByRole('button', { name: l.load }).waitFor(WAIT);
        }
        await page.close();
        await core.stop();
      },
    ],
  ]);
} finally {
  if (process.exitCode && page && !page.isClosed()) await page.screenshot({ path: screenshotPath('loadwait-failure') });
  await browser.close();
  for (const core of cores) await core.stop();
}
