// The overview and chat pages in Chromium against real cores. One core runs
// the real MLX worker on the tiny generated models: the overview picks up a
// load at its next read, a reply streams into one assistant message with its
// statistics, a reload restores the conversation from the core, and a PNG
// attached for the tiny vision model gets a streamed reply. A second
// core runs the fake worker scripts, which echo the prompt: markup and a
// `javascript:` link in a reply make no element, a worker failure shows its
// code, and a large PNG attachment leaves the page as a 2048 px JPEG.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { commandValue, echoWorkerEnv, launchBrowser, makeHome, openPage, pollUntil, runCases, screenshotPath, startCore } from './support.mjs';

const WAIT = { timeout: 120_000 };
const repo = path.resolve(import.meta.dirname, '../..');
const TINY_ID = 'org/tiny-0.5b-mlx';
// "qwen2-vl" in the id and the folder makes it a vision model for the chat
// page and the resident worker.
const VLM_ID = 'org/tiny-qwen2-vl-0.5b-mlx';
// A 56 × 56 PNG (a colour gradient).
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAADgAAAA4CAIAAAAn5KxJAAAAWUlEQVR4nO3OwQnAMADEsCtk8IzeJfwJSHgAf9s92wudPcFozW' +
    'jNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaM1ozWjNaO0HCLoDFuRQSFIAAAAASUVORK5CYII=',
  'base64',
);
// The size in the name keeps the load's memory check (an estimate from the
// name) small, whatever the machine has free.
const ECHO_ID = 'org/echo-fake-0.5b';

// The core's default models library under a test home.
const libraryFolder = (home, id) => path.join(home, 'Downloads/Norvix/models', id.replace('/', '__'));

async function realCore() {
  const home = makeHome();
  execFileSync(process.env.NORVIX_TEST_PYTHON, [path.join(repo, 'tests/support/make_tiny_model.py'), libraryFolder(home, TINY_ID)], {
    env: { ...process.env, HF_HUB_OFFLINE: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  execFileSync(process.env.NORVIX_TEST_PYTHON, [path.join(repo, 'tests/support/make_tiny_vlm.py'), libraryFolder(home, VLM_ID)], {
    env: { ...process.env, HF_HUB_OFFLINE: '1' },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return startCore({
    home,
    env: {
      VESMAR_MLX_SCRIPT: path.join(repo, 'resources/python/mlx_ipc_chat.py'),
      HF_HUB_OFFLINE: '1',
      VESMAR_ACTIVATION_KV_SLACK_MB: '512',
      VESMAR_MODEL_PATH: undefined,
    },
  });
}

// A core on the echoing fake workers. The model folder is a copy of the tiny
// model, so the library takes it as a valid MLX model.
async function fakeCore(tinyModel) {
  const home = makeHome();
  fs.cpSync(tinyModel, libraryFolder(home, ECHO_ID), { recursive: true });
  return startCore({ home, env: echoWorkerEnv() });
}

async function openShell(browser, core, options) {
  const page = await openPage(browser, core, options);
  await recordStreams(page);
  await commandValue(page, 'set_onboarding_completed', { done: true });
  await page.reload();
  await page.getByRole('navigation').waitFor(WAIT);
  return page;
}

// The first start fills the KV-cache preferences from the hardware; the tiny
// model's 32-wide heads need a quantization group that divides 32.
async function tinyModelKvPrefs(page) {
  await page.waitForFunction(() => localStorage.getItem('vesmar-mlx-ipc-hw-autofill-v1') === '1', null, WAIT);
  await commandValue(page, 'set_mlx_ipc_prefs', { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 0 });
}

async function gotoPage(page, label, testId) {
  await page.getByRole('navigation').getByText(label, { exact: true }).click();
  await page.getByTestId(testId).waitFor(WAIT);
}

const libraryCard = (page, modelId) => page.getByTestId('library-model').filter({ hasText: modelId });

// "加载模型" on the model's library card: loads it and makes it the chat model.
// While the load runs the button says so and takes no second click.
async function loadFromLibrary(page, modelId) {
  await page.getByRole('navigation').getByText('模型管理', { exact: true }).click();
  const card = libraryCard(page, modelId);
  await card.getByRole('button', { name: '加载模型' }).click();
  await card.getByRole('button', { name: '已加载' }).waitFor(WAIT);
  await gotoPage(page, '对话', 'chat-page');
}

// A model loaded elsewhere (a command, the API) shows as loaded on its card,
// with "卸载" and no "加载模型"; the loaded list makes it the chat model.
async function chatWithLoaded(page, modelId) {
  await page.getByRole('navigation').getByText('模型管理', { exact: true }).click();
  const card = libraryCard(page, modelId);
  await card.getByRole('button', { name: '已加载' }).waitFor(WAIT);
  assert.equal(await card.getByRole('button', { name: '加载模型' }).count(), 0);
  assert.equal(await card.getByRole('button', { name: '卸载' }).count(), 1);
  // The shell's start may have chosen it already, from a read after the load.
  const row = page.locator(`[data-testid="loaded-model"][data-model-id="${modelId}"]`);
  const choose = row.getByRole('button', { name: '选用为对话模型' });
  if (await choose.isEnabled()) await choose.click();
  await row.getByText('对话模型', { exact: true }).waitFor(WAIT);
  await gotoPage(page, '对话', 'chat-page');
}

// Keeps, in the page, the arguments of each chat_completion_stream call and
// the NDJSON lines the bridge answered it with (window.__streams).
function recordStreams(page) {
  return page.addInitScript(() => {
    const original = window.fetch.bind(window);
    window.__streams = [];
    window.fetch = async (input, init) => {
      const response = await original(input, init);
      const body = typeof init?.body === 'string' ? JSON.parse(init.body) : null;
      if (String(input).endsWith('/invoke') && body?.cmd === 'chat_completion_stream') {
        const call = { args: body.args, lines: null };
        window.__streams.push(call);
        void response
          .clone()
          .text()
          .then((text) => {
            call.lines = text.trim().split('\n').map((line) => JSON.parse(line));
          });
      }
      return response;
    };
  });
}

const streamCount = (page) => page.evaluate(() => window.__streams.length);

// The first stream call after the first `before` ones, once its answer is read.
async function finishedStream(page, before) {
  await page.waitForFunction((n) => window.__streams[n]?.lines, before, WAIT);
  return page.evaluate((n) => window.__streams[n], before);
}

async function send(page, text) {
  await page.getByTestId('chat-input').fill(text);
  await page.getByTestId('chat-input').press('Enter');
}

// The same moment in the dark and the light theme (the toggle goes dark →
// light → system → dark).
async function screenshotBoth(page, name) {
  await page.screenshot({ path: screenshotPath(`${name}-dark`) });
  await page.getByTestId('theme-toggle').click();
  await page.screenshot({ path: screenshotPath(`${name}-light`) });
  await page.getByTestId('theme-toggle').click();
  await page.getByTestId('theme-toggle').click();
}

const assistantBubbles = (page) => page.locator('[data-testid="chat-message-assistant"] .chat-bubble');

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, 'not a JPEG');
  let at = 2;
  while (at < bytes.length) {
    const marker = bytes.readUInt16BE(at);
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xffc0 && marker <= 0xffc3) return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
    at += 2 + length;
  }
  throw new Error('no frame header in the JPEG');
}

const browser = await launchBrowser();
const real = await realCore();
const fake = await fakeCore(libraryFolder(real.home, TINY_ID));
try {
  const page = await openShell(browser, real);
  const fakePage = await openShell(browser, fake);

  await runCases([
    [
      'the overview shows a model loaded meanwhile at its next read',
      async () => {
        await page.getByTestId('overview-page').waitFor(WAIT);
        await page.getByRole('heading', { level: 2, name: '工作台概览', exact: true }).waitFor(WAIT);
        await tinyModelKvPrefs(page);
        await page.getByTestId('figure-loaded').getByText('0', { exact: true }).waitFor(WAIT);
        await commandValue(page, 'load_model', { modelId: TINY_ID, locale: 'zh-CN' });
        // The first read that starts after the load has ended shows it.
        await page.waitForRequest((r) => r.url().endsWith('/invoke') && r.postData()?.includes('"get_loaded_model_ids"'), WAIT);
        await page.getByTestId('figure-loaded').getByText('1', { exact: true }).waitFor({ timeout: 10_000 });
        assert.match(await page.getByTestId('overview-engine').innerText(), /tiny-0\.5b-mlx/);
        await screenshotBoth(page, 'overview');
      },
    ],
    [
      'a message streams its reply into one assistant message, a delta before done, with statistics',
      async () => {
        await chatWithLoaded(page, TINY_ID);
        await send(page, 'hello');
        await page.getByTestId('chat-stats').waitFor(WAIT);
        assert.equal(await assistantBubbles(page).count(), 1);
        assert.match(await assistantBubbles(page).innerText(), /w0 w1/);
        const call = await finishedStream(page, 0);
        const messages = call.lines.filter((l) => typeof l.channel === 'number').map((l) => l.message);
        const firstDelta = messages.findIndex((m) => typeof m.delta === 'string' && m.delta.trim() !== '');
        const done = messages.findIndex((m) => m.done === true);
        assert.ok(firstDelta >= 0 && firstDelta < done, JSON.stringify(messages));
        // The reply language rule goes first, whatever the UI language.
        assert.equal(call.args.messages[0].role, 'system');
        assert.match(call.args.messages[0].content, /^请仅使用简体中文回复。/);
        assert.deepEqual(call.args.messages.at(-1), { role: 'user', content: 'hello' });
        assert.match(await page.getByTestId('chat-stats').innerText(), /tokens\/s/);
        await screenshotBoth(page, 'chat');
      },
    ],
    [
      'a reload brings the conversation back from the core',
      async () => {
        // The shell saves shortly after the last change; wait until the core holds both messages.
        const sessionId = await page.evaluate(() => localStorage.getItem('norvix-chat-session-id'));
        let session;
        const saved = async () => {
          session = await commandValue(page, 'get_chat_session', { sessionId });
          return session?.messages?.length === 2 && /w0/.test(session.messages[1].content);
        };
        await pollUntil(saved, WAIT, () => JSON.stringify(session));
        await page.reload();
        await gotoPage(page, '对话', 'chat-page');
        await page.locator('[data-testid="chat-message-user"]').getByText('hello').waitFor(WAIT);
        assert.match(await assistantBubbles(page).innerText(), /w0 w1/);
      },
    ],
    [
      'a PNG attached for the vision model gets a streamed reply',
      async () => {
        await loadFromLibrary(page, VLM_ID);
        await page.getByTestId('chat-file-input').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
        await page.getByTestId('chat-pending-files').getByText('dot.png').waitFor(WAIT);
        const before = await streamCount(page);
        await send(page, 'what is this picture');
        const call = await finishedStream(page, before);
        const files = call.args.messages.at(-1).files;
        assert.equal(files.length, 1);
        assert.equal(files[0].mime, 'image/jpeg');
        const messages = call.lines.filter((l) => typeof l.channel === 'number').map((l) => l.message);
        assert.ok(messages.some((m) => typeof m.delta === 'string' && /w0/.test(m.delta)), JSON.stringify(messages));
        assert.ok(!messages.some((m) => m.error), JSON.stringify(messages));
        await page.locator('[data-testid="chat-message-user"] img').last().waitFor(WAIT);
        await assistantBubbles(page).last().getByText(/w0 w1 w2/).waitFor(WAIT);
        await screenshotBoth(page, 'chat-image');
      },
    ],
    [
      'markup and a javascript: link in a reply make no element; an https link stays a link',
      async () => {
        await loadFromLibrary(fakePage, ECHO_ID);
        await send(
          fakePage,
          'look <img src=x onerror="window.__hit=1"> [bad](javascript:window.__hit=2) [good](https://example.com/x) <form action=x><input name=q></form>',
        );
        await fakePage.getByTestId('chat-stats').waitFor(WAIT);
        const reply = assistantBubbles(fakePage).last();
        assert.match(await reply.innerText(), /onerror/);
        assert.equal(await fakePage.locator('[data-testid="chat-list"] img, [data-testid="chat-list"] form, [data-testid="chat-list"] input').count(), 0);
        const links = reply.locator('a');
        assert.equal(await links.count(), 1);
        assert.equal(await links.getAttribute('href'), 'https://example.com/x');
        assert.equal(await reply.getByText('bad', { exact: true }).evaluate((n) => n.closest('a')), null);
        assert.equal(await fakePage.evaluate(() => window.__hit), undefined);
      },
    ],
    [
      'a worker failure shows "生成失败" for each error event and the empty-answer text with its code',
      async () => {
        const before = await streamCount(fakePage);
        // Every "生成失败" notice that appears, also one that has closed again.
        await fakePage.evaluate(() => {
          window.__failedToasts = 0;
          new MutationObserver((records) => {
            for (const record of records)
              for (const node of record.addedNodes)
                if (node instanceof Element)
                  for (const title of [node, ...node.querySelectorAll('.toast-title')])
                    if (title.matches('.toast-title') && title.textContent === '生成失败') window.__failedToasts += 1;
          }).observe(document.body, { subtree: true, childList: true });
        });
        await send(fakePage, 'error:E42');
        await assistantBubbles(fakePage)
          .last()
          .getByText('模型未返回可见正文（诊断码：E42），请重试或缩短提示词/输出长度。')
          .waitFor(WAIT);
        const call = await finishedStream(fakePage, before);
        const errors = call.lines.filter((l) => typeof l.channel === 'number' && l.message.error !== undefined);
        assert.ok(errors.length >= 1, JSON.stringify(call.lines));
        // The reply is closed, so every event's notice has been raised.
        assert.equal(await fakePage.evaluate(() => window.__failedToasts), errors.length);
      },
    ],
    [
      'a 4000 × 3000 PNG attachment leaves the page as a 2048 × 1536 JPEG',
      async () => {
        await fakePage.evaluate(async () => {
          const canvas = new OffscreenCanvas(4000, 3000);
          const context = canvas.getContext('2d');
          context.fillStyle = '#3a7';
          context.fillRect(0, 0, 4000, 3000);
          const blob = await canvas.convertToBlob({ type: 'image/png' });
          const transfer = new DataTransfer();
          transfer.items.add(new File([blob], 'big.png', { type: 'image/png' }));
          const input = document.querySelector('[data-testid="chat-file-input"]');
          input.files = transfer.files;
          input.dispatchEvent(new Event('change', { bubbles: true }));
        });
        await fakePage.getByTestId('chat-pending-files').getByText('big.png').waitFor(WAIT);
        const before = await streamCount(fakePage);
        await send(fakePage, 'what is this');
        const call = await finishedStream(fakePage, before);
        await fakePage.locator('[data-testid="chat-message-user"] img').waitFor(WAIT);
        const files = call.args.messages.at(-1).files;
        assert.equal(files.length, 1);
        assert.equal(files[0].kind, 'image');
        assert.equal(files[0].mime, 'image/jpeg');
        assert.equal(files[0].name, 'big.png');
        assert.deepEqual(jpegSize(Buffer.from(files[0].data, 'base64')), { width: 2048, height: 1536 });
        await screenshotBoth(fakePage, 'chat-echo');
      },
    ],
  ]);
} finally {
  await browser.close();
  await real.stop();
  await fake.stop();
}
