// The built page in Debian's Chromium against the dev bridge (started by
// tests/shell/dev_bridge_test.cpp, which passes its URL and token):
//   node e2e/dev_bridge.mjs <url> <token> [screenshot.png]
// Exits non-zero with the failed check on standard error.
import assert from 'node:assert/strict';
import http from 'node:http';

import { chromium } from 'playwright-core';

import { freePort } from './support.mjs';

const [url, token, screenshot] = process.argv.slice(2);
assert.ok(url && token, 'usage: dev_bridge.mjs <url> <token> [screenshot.png]');


// One request from this process, with whatever headers the test chooses.
function request(target, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const req = http.request(target, { method, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', (error) => resolve({ status: 0, text: String(error) }));
    req.end(body);
  });
}

// A command through the page's own origin and the token it keeps: the final
// NDJSON line's {ok, value}.
function invokeFromPage(page, call, callToken = token) {
  return page.evaluate(
    async ({ call, callToken }) => {
      const response = await fetch('/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Norvix-Token': callToken },
        body: JSON.stringify(call),
      });
      const text = await response.text();
      if (!response.ok) return { status: response.status, text };
      const lines = text.trim().split('\n');
      return { status: response.status, ...JSON.parse(lines[lines.length - 1]) };
    },
    { call, callToken },
  );
}

const browser = await chromium.launch({
  executablePath: process.env.NORVIX_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(`${url}#bridgeToken=${token}`);
  // The page starts: the first-run wizard on a fresh home, else the shell.
  await page.locator('[data-testid=wizard], .app').first().waitFor({ timeout: 60_000 });
  const version = await invokeFromPage(page, { cmd: 'plugin:app|version', args: {} });
  assert.deepEqual(version, { status: 200, ok: true, value: '1.0.6' });
  assert.equal(await page.title(), 'Norvix');
  if (screenshot) await page.screenshot({ path: screenshot });

  const port = await freePort();
  const configure = { cmd: 'set_openai_local_server_config', args: { payload: { bindHost: '127.0.0.1', port } } };
  const start = { cmd: 'start_openai_local_server', args: {} };
  const health = `http://127.0.0.1:${port}/health`;

  // A wrong token from the page, and the right token from a foreign origin:
  // refused before anything runs.
  for (const call of [configure, start]) {
    assert.equal((await invokeFromPage(page, call, 'not-the-token')).status, 401);
    const foreign = await request(`${url}invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Norvix-Token': token, Origin: 'http://evil.example' },
      body: JSON.stringify(call),
    });
    assert.equal(foreign.status, 403, foreign.text);
  }
  const untouched = await invokeFromPage(page, { cmd: 'get_openai_local_server_status', args: {} });
  assert.equal(untouched.ok, true, JSON.stringify(untouched));
  assert.equal(untouched.value.running, false);
  assert.notEqual(untouched.value.port, port);
  assert.equal((await request(health)).status, 0, 'nothing may listen on the chosen port yet');

  // The same calls with the token from the page's own origin.
  const configured = await invokeFromPage(page, configure);
  assert.equal(configured.ok, true, JSON.stringify(configured));
  assert.equal(configured.value.port, port);
  const started = await invokeFromPage(page, start);
  assert.equal(started.ok, true, JSON.stringify(started));
  assert.equal(started.value.running, true);
  const answer = await request(health);
  assert.equal(answer.status, 200, answer.text);

  const stopped = await invokeFromPage(page, { cmd: 'stop_openai_local_server', args: {} });
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  console.log('dev bridge page checks passed');
} finally {
  await browser.close();
}
