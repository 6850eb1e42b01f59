// The remote-access page with a throwaway ACME CA (Debian's pebble, through
// the tests' pebble fixture) on loopback: the page saves the configuration,
// requests a certificate for "localhost" and starts HTTPS on a high port; the
// test then fetches /health over TLS, trusting only the CA's root.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { launchBrowser, runCases, screenshotPath, startCore } from './support.mjs';
import { WAIT, freePort, openShellPage } from './system_pages.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Starts the CA; answers its description line and the process.
async function startPebble(httpPort) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvix-pebble-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const child = spawn('python3', [path.join(repo, 'tests/support/pebble_fixture.py'), path.join(dir, 'pebble'), String(httpPort)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the pebble fixture ended (code ${code})`)));
  });
  lines.on('line', () => {});
  return { info: JSON.parse(first), child };
}

// GET /health over TLS on loopback, for the name "localhost", trusting `ca` only.
function healthOverTls(port, ca) {
  return new Promise((resolve, reject) => {
    const request = https.get({ host: '127.0.0.1', port, path: '/health', servername: 'localhost', ca, headers: { Host: 'localhost' } }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.once('error', reject);
  });
}

const http01Port = await freePort();
const pebble = await startPebble(http01Port);
const core = await startCore({
  env: {
    VESMAR_ACME_DIRECTORY_URL: pebble.info.directory,
    VESMAR_ACME_STAGING_DIRECTORY_URL: pebble.info.directory,
    VESMAR_ACME_CA_FILE: pebble.info.ca_file,
    VESMAR_ACME_HTTP01_LISTEN: `127.0.0.1:${http01Port}`,
    // Nobody listens here: the public address stays unknown.
    VESMAR_PUBLIC_IP_URL: 'http://127.0.0.1:9/',
  },
});
const browser = await launchBrowser();
try {
  const page = await openShellPage(browser, core, 'remote');
  const toasts = page.locator('.toaster');
  let httpsPort;

  await runCases([
    [
      'before any certificate the page shows the defaults and no certificate',
      async () => {
        await page.getByTestId('remote-page').waitFor(WAIT);
        assert.equal(await page.getByTestId('remote-port').inputValue(), '8443');
        await page.getByText('尚未检测到本地证书文件。').waitFor();
        assert.equal(await page.getByTestId('remote-service').textContent(), '未运行');
      },
    ],
    [
      'a port outside 1–65535 is refused; a domain with scheme and path gives the bare host in the base URL',
      async () => {
        await page.getByTestId('remote-port').fill('70000');
        await page.getByRole('button', { name: '仅保存端口' }).click();
        await toasts.getByText('请输入有效端口（1–65535）').waitFor();
        httpsPort = await freePort();
        await page.getByTestId('remote-port').fill(String(httpsPort));
        await page.getByTestId('remote-domain').fill('https://localhost/v1/chat');
        assert.equal(await page.getByTestId('remote-base-url').textContent(), `https://localhost:${httpsPort}/v1`);
      },
    ],
    [
      'the page saves the configuration and requests a certificate; issuer and expiry are shown',
      async () => {
        await page.getByTestId('remote-domain').fill('localhost');
        await page.getByTestId('remote-email').fill('ops@example.org');
        await page.getByRole('button', { name: '保存配置' }).click();
        await toasts.getByText('远程访问配置已写入').waitFor();
        await page.getByRole('button', { name: '申请 / 续期证书（HTTP-01，需 80 端口）' }).click();
        await toasts.getByText('证书流程已结束').waitFor({ timeout: 120_000 });
        await page.getByTestId('remote-issuer').waitFor(WAIT);
        assert.match(await page.getByTestId('remote-issuer').textContent(), /Pebble/i);
        assert.match(await page.getByTestId('remote-not-after').textContent(), /（约 \d+ 天）/);
      },
    ],
    [
      'HTTPS starts on the saved port and answers /health over TLS',
      async () => {
        await page.getByRole('button', { name: '启动 HTTPS' }).click();
        await toasts.getByText('HTTPS API 已启动').waitFor(WAIT);
        await page.getByTestId('remote-service').getByText(`运行中 · 0.0.0.0:${httpsPort}`).waitFor();
        const health = await healthOverTls(httpsPort, fs.readFileSync(pebble.info.root_file));
        assert.equal(health.status, 200, health.body);
        await page.screenshot({ path: screenshotPath('remote-dark') });
      },
    ],
    [
      'the light theme; stopping ends the HTTPS server',
      async () => {
        const light = await openShellPage(browser, core, 'remote', { theme: 'light' });
        await light.getByTestId('remote-issuer').waitFor(WAIT);
        await light.screenshot({ path: screenshotPath('remote-light') });
        await light.close();
        await page.getByRole('button', { name: '停止 HTTPS' }).click();
        await toasts.getByText('HTTPS API 已停止').waitFor();
        await assert.rejects(healthOverTls(httpsPort, fs.readFileSync(pebble.info.root_file)));
      },
    ],
  ]);
} finally {
  await browser.close();
  await core.stop();
  pebble.child.kill('SIGTERM');
}
