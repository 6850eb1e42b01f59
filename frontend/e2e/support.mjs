// What the browser tests share: a real core (the dev bridge of the test
// build) in a temporary home, Debian's Chromium, and screenshots under the
// build tree. CTest passes the paths through the environment:
//   NORVIX_DEV_BRIDGE      the dev bridge program
//   NORVIX_TEST_PYTHON     the test venv's python (the core's VESMAR_PYTHON)
//   NORVIX_SCREENSHOT_DIR  where screenshots go
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { chromium } from 'playwright-core';

// Hub addresses nobody listens on: no test reaches a real hub.
const CLOSED_HUB = JSON.stringify({
  official: 'http://127.0.0.1:9',
  official_cdn: 'http://127.0.0.1:9',
  mirror: 'http://127.0.0.1:11',
  mirror_cdn: 'http://127.0.0.1:11',
  modelscope: 'http://127.0.0.1:13',
});

const realHome = os.homedir();
const homes = [];

// A fresh home with the XDG folders under it; removed when the process exits.
export function makeHome() {
  return makeTempDir('norvix-e2e-');
}

// A new folder under the system's temporary folder, removed when this process exits.
export function makeTempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  homes.push(dir);
  return dir;
}

const cores = new Set();

// A core left running (a failed case, an uncaught error, a signal) is ended
// with this process, so it never holds the test runner's output open.
process.on('exit', () => {
  for (const child of cores) child.kill('SIGKILL');
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => process.exit(128 + (signal === 'SIGTERM' ? 15 : 2)));
}

// The core's environment for a home. `python: false` leaves VESMAR_PYTHON
// unset, so the core sets up its own MLX environment; `env` adds or replaces
// variables (a value of undefined removes one). The autonomous tuner is off:
// its background retunes rewrite model profiles at moments no page test
// controls; a test of the tuner turns it on with VESMAR_AUTONOMOUS_TUNER.
export function coreEnv(home, { python = true, env = {} } = {}) {
  const result = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DOWNLOAD_DIR: path.join(home, 'Downloads'),
    VESMAR_HUB_ENDPOINTS: process.env.VESMAR_HUB_ENDPOINTS ?? CLOSED_HUB,
    PIP_NO_INDEX: process.env.PIP_NO_INDEX ?? '1',
    NORVIX_IPC_WHEELS_DIR: process.env.NORVIX_IPC_WHEELS_DIR ?? path.join(realHome, '.cache/norvix/ipc-wheels'),
    VESMAR_AUTONOMOUS_TUNER: '0',
  };
  delete result.VESMAR_PYTHON;
  if (python) {
    assert.ok(process.env.NORVIX_TEST_PYTHON, 'NORVIX_TEST_PYTHON is not set');
    result.VESMAR_PYTHON = process.env.NORVIX_TEST_PYTHON;
  }
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete result[name];
    else result[name] = value;
  }
  return result;
}

const repo = path.resolve(import.meta.dirname, '../..');

// The core variables that make its workers the fake scripts of the tests,
// which answer "echo:" + the prompt (one word per delta, "error:CODE" fails
// with that code); the per-request script serves every chat.
export function echoWorkerEnv() {
  return {
    VESMAR_MLX_WORKER_SCRIPT: path.join(repo, 'tests/support/fake_mlx_worker.py'),
    VESMAR_MLX_SCRIPT: path.join(repo, 'tests/support/fake_mlx_chat.py'),
    VESMAR_MLX_RESIDENT: '0',
    VESMAR_MODEL_PATH: undefined,
  };
}

// Starts the dev bridge on `home` (a new one when absent) and waits for its
// hello line. `pickFolder` is what its folder chooser answers (absent: the
// user cancels). Answers {url, token, pid, home, pageUrl, stop()}.
export async function startCore({ home = makeHome(), pickFolder, python = true, env = {} } = {}) {
  const program = process.env.NORVIX_DEV_BRIDGE;
  assert.ok(program, 'NORVIX_DEV_BRIDGE is not set');
  const args = pickFolder ? ['--pick-folder', pickFolder] : [];
  const child = spawn(program, args, { env: coreEnv(home, { python, env }), stdio: ['ignore', 'pipe', 'inherit'] });
  cores.add(child);
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      cores.delete(child);
      resolve({ code, signal });
    }),
  );
  const lines = readline.createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    exited.then(({ code, signal }) => {
      throw new Error(`the dev bridge ended before it was ready (code ${code}, signal ${signal})`);
    }),
  ]);
  // Keep reading, so the bridge never blocks on a full pipe.
  lines.on('line', () => {});
  const hello = JSON.parse(first);
  return {
    url: hello.url,
    token: hello.token,
    pid: hello.pid,
    home,
    pageUrl: `${hello.url}#bridgeToken=${hello.token}`,
    // SIGTERM and wait; answers the exit code (null when a signal ended it).
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return (await exited).code;
    },
  };
}

// A command sent by the test itself, as the page would send it: the final
// {ok, value} line. Runs inside `page` so the origin is the bridge's own.
export function invokeFromPage(page, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const token = sessionStorage.getItem('norvix-dev-bridge-token');
      const response = await fetch('/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Norvix-Token': token ?? '' },
        body: JSON.stringify({ cmd, args }),
      });
      const text = await response.text();
      if (!response.ok) return { ok: false, status: response.status, value: text };
      const lines = text.trim().split('\n');
      return JSON.parse(lines[lines.length - 1]);
    },
    { cmd, args },
  );
}

// The value a command answered, asserting that it succeeded.
export async function commandValue(page, cmd, args = {}) {
  const answer = await invokeFromPage(page, cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// startCore's `env` for a core whose own MLX environment install cannot reach
// any package index (pass `python: false` with it).
export async function unreachableIndexEnv() {
  return {
    PIP_INDEX_URL: `http://127.0.0.1:${await freePort()}/simple`,
    PIP_NO_CACHE_DIR: '1',
    PIP_RETRIES: '0',
    PIP_NO_INDEX: undefined,
    VESMAR_WHEELS_DIR: undefined,
  };
}

export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.NORVIX_CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
}

// A page of a new browser context (its own storage) on the core's page.
// `initScript` runs in the page before its own scripts, at every load.
export async function openPage(browser, core, { colorScheme = 'dark', viewport = { width: 1280, height: 800 }, initScript } = {}) {
  const context = await browser.newContext({ colorScheme, viewport });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto(core.pageUrl);
  return page;
}

// Waits for the page's start; when it shows the first-run wizard, marks the
// onboarding done and reloads, so the shell shows.
export async function passWizard(page, wait = { timeout: 60_000 }) {
  await page.locator('[data-testid=wizard], .page-title').first().waitFor(wait);
  if (await page.getByTestId('wizard').count()) {
    const done = await invokeFromPage(page, 'set_onboarding_completed', { done: true });
    assert.equal(done.ok, true, JSON.stringify(done));
    await page.reload();
  }
}

// Starts keeping every text the element with this test id shows, so a
// progress line that comes and goes between two looks is still seen. Returns
// a function reading the texts kept so far.
export async function keepTexts(page, testId) {
  const key = `__kept_${testId.replace(/\W/g, '_')}`;
  await page.evaluate(
    ({ key, testId }) => {
      const kept = (window[key] = []);
      const look = () => {
        for (const element of document.querySelectorAll(`[data-testid="${testId}"]`)) {
          const text = element.textContent ?? '';
          if (kept[kept.length - 1] !== text) kept.push(text);
        }
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
      look();
    },
    { key, testId },
  );
  return () => page.evaluate((key) => window[key], key);
}

// A loopback port nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Where a screenshot called `name` goes (the folder is made).
// The window of an installation whose MLX preferences were filled at an
// earlier start (an `initScript`). A first start pushes them to the core, and
// each push shuts the resident worker down: one that lands while a chat's
// worker is starting sends that chat to a per-request worker instead, so
// tests that hold the resident worker start this way.
export const prefsFilledEarlier = () => localStorage.setItem('vesmar-mlx-ipc-hw-autofill-v1', '1');

// Opens the shell at 1400 × 900, past the onboarding wizard when it shows.
export async function openShell(browser, core, wait, { initScript } = {}) {
  const page = await openPage(browser, core, { viewport: { width: 1400, height: 900 }, initScript });
  await page.locator('.nav-item, [data-testid=wizard]').first().waitFor({ state: 'attached', ...wait });
  if ((await page.locator('.nav-item').count()) === 0) {
    await commandValue(page, 'set_onboarding_completed', { done: true });
    await page.reload();
  }
  await page.locator('.nav-item').first().waitFor(wait);
  return page;
}

// Switches the window from Chinese to English and waits until it reads so.
export async function toEnglish(page, wait) {
  await page.getByTestId('language-toggle').click();
  await page.locator('.nav-item[data-page=discover]', { hasText: 'Discover' }).waitFor(wait);
}

export function screenshotPath(name) {
  const dir = process.env.NORVIX_SCREENSHOT_DIR || path.join(os.tmpdir(), 'norvix-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.png`);
}

// Asks `check` every 200 ms until it answers true; past `timeout` ms fails
// with what `describe` says about the state it saw last.
export async function pollUntil(check, { timeout }, describe) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() >= deadline) assert.fail(`still waiting after ${timeout} ms: ${await describe()}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// Searches the Hub from the discover page for `word` and waits until the
// result list shows that search's answer, so a result clicked next belongs to
// it and not to the list shown before (the trending list may hold the same
// repository elsewhere, and the list changes under the click when it lands).
export async function searchHub(page, word, { label = '搜索', timeout = 60_000 } = {}) {
  await page.locator('.hf-search-input').fill(word);
  await page.getByRole('button', { name: label, exact: true }).click();
  await page.locator(`[data-testid=hub-results][data-query="${word}"][aria-busy=false]`).waitFor({ timeout });
}

// Runs the named cases in order, each reported on its own line; the first
// failure ends the process with a non-zero exit.
export async function runCases(cases) {
  for (const [name, body] of cases) {
    try {
      await body();
      console.log(`ok - ${name}`);
    } catch (error) {
      console.error(`FAILED - ${name}\n${error?.stack ?? error}`);
      process.exitCode = 1;
      return;
    }
  }
}
