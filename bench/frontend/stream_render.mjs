// The chat page's cost of showing a long streamed reply: a 4,000-delta reply
// through the page's stream handling and Markdown view, against appending the
// same deltas to a <pre>. Both arms read the same recorded NDJSON answer over
// fetch (answered by the browser driver, so the core's and the worker's time
// is not in either), and both stop at the first animation frame after the
// last delta is in the document. The arms alternate which goes first; the
// script prints min/median/max of page time ÷ <pre> time.
//
//   node bench/frontend/stream_render.mjs [rounds]
//
// Needs the built dev bridge (NORVIX_DEV_BRIDGE, default build-test/tests/dev_bridge)
// and the test venv (NORVIX_TEST_PYTHON, default .venv/bin/python).
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const repo = path.resolve(import.meta.dirname, '../..');
process.env.NORVIX_DEV_BRIDGE ??= path.join(repo, 'build-test/tests/dev_bridge');
process.env.NORVIX_TEST_PYTHON ??= path.join(repo, '.venv/bin/python');

const { commandValue, echoWorkerEnv, launchBrowser, makeHome, openPage, startCore } = await import('../../frontend/e2e/support.mjs');

const DELTAS = 4000;
const ROUNDS = Number(process.argv[2] ?? 5);
// The size in the name keeps the load's memory check small (see chat.e2e.mjs).
const MODEL_ID = 'org/echo-fake-0.5b';
const WAIT = { timeout: 120_000 };
const LAST_WORD = `w${DELTAS - 1}`;

// A core whose chat worker is the fake script that streams the prompt back
// one word per delta; the model folder is the tiny generated model.
const home = makeHome();
execFileSync(
  process.env.NORVIX_TEST_PYTHON,
  [path.join(repo, 'tests/support/make_tiny_model.py'), path.join(home, 'Downloads/Norvix/models', MODEL_ID.replace('/', '__'))],
  { env: { ...process.env, HF_HUB_OFFLINE: '1' }, stdio: ['ignore', 'ignore', 'inherit'] },
);
const core = await startCore({
  home,
  env: echoWorkerEnv(),
});
const browser = await launchBrowser();

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return { min: sorted[0], median, max: sorted[sorted.length - 1] };
}

try {
  const page = await openPage(browser, core);
  await commandValue(page, 'set_onboarding_completed', { done: true });
  await page.reload();
  await page.getByRole('navigation').getByText('模型管理', { exact: true }).click();
  const card = page.getByTestId('library-model').filter({ hasText: MODEL_ID });
  await card.getByRole('button', { name: '加载模型' }).click();
  await card.getByRole('button', { name: '已加载' }).waitFor(WAIT);
  await page.getByRole('navigation').getByText('对话', { exact: true }).click();
  await page.getByTestId('chat-page').waitFor(WAIT);

  // One real reply of DELTAS words is recorded; every later send gets it again.
  let recorded = null;
  await page.route('**/invoke', async (route) => {
    const body = route.request().postDataJSON();
    if (body?.cmd !== 'chat_completion_stream') return route.continue();
    if (recorded === null) {
      const response = await route.fetch();
      recorded = await response.text();
      return route.fulfill({ response, body: recorded });
    }
    return route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: recorded });
  });
  await page.route('**/bench-replay', (route) => route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: recorded }));

  const words = Array.from({ length: DELTAS }, (_, i) => `w${i}`);
  // The fake answers "echo:" + the prompt; "echo:" joins the first word's delta.
  await page.getByTestId('chat-input').fill(words.join(' '));
  await page.getByTestId('chat-send').click();
  await page.getByTestId('chat-message-assistant').last().getByText(LAST_WORD).waitFor(WAIT);
  const deltas = recorded
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line))
    .filter((line) => typeof line.channel === 'number' && typeof line.message?.delta === 'string').length;
  if (deltas !== DELTAS) throw new Error(`recorded ${deltas} deltas, expected ${DELTAS}`);

  const pageArm = async () => {
    await page.getByTestId('chat-input').fill('go');
    await page.getByTestId('chat-send').waitFor({ state: 'visible' });
    return page.evaluate(
      (last) =>
        new Promise((resolve) => {
          const replies = () => document.querySelectorAll('[data-testid=chat-message-assistant]');
          const before = replies().length;
          const observer = new MutationObserver(() => {
            const list = replies();
            if (list.length <= before || !list[list.length - 1].textContent.includes(last)) return;
            observer.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - start));
          });
          observer.observe(document.body, { subtree: true, childList: true, characterData: true });
          const start = performance.now();
          document.querySelector('[data-testid=chat-send]').click();
        }),
      LAST_WORD,
    );
  };

  const preArm = () =>
    page.evaluate(async () => {
      const pre = document.createElement('pre');
      document.body.append(pre);
      const start = performance.now();
      const response = await fetch('/bench-replay');
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let rest = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const lines = (rest + value).split('\n');
        rest = lines.pop();
        for (const line of lines) {
          const item = line ? JSON.parse(line) : null;
          if (typeof item?.channel === 'number' && typeof item.message?.delta === 'string') pre.append(item.message.delta);
        }
      }
      pre.getBoundingClientRect();
      const elapsed = await new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now() - start)));
      pre.remove();
      return elapsed;
    });

  await pageArm();
  await preArm();
  const ratios = [];
  for (let round = 0; round < ROUNDS; round++) {
    let pageMs;
    let preMs;
    if (round % 2 === 0) {
      pageMs = await pageArm();
      preMs = await preArm();
    } else {
      preMs = await preArm();
      pageMs = await pageArm();
    }
    ratios.push(pageMs / preMs);
    console.log(`round ${round + 1}: chat page ${pageMs.toFixed(1)} ms, <pre> ${preMs.toFixed(1)} ms`);
  }
  const { min, median, max } = summary(ratios);
  console.log(`${DELTAS} deltas, ${ROUNDS} rounds: chat page ÷ <pre> min ${min.toFixed(2)} median ${median.toFixed(2)} max ${max.toFixed(2)}`);
} finally {
  await browser.close();
  await core.stop();
}
