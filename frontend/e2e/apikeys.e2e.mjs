// The API-keys page against the real key manager and local API server: the
// page saves a free port and starts the server, and the keys it creates,
// rotates, limits, revokes and deletes are tried by plain HTTP requests.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';

import { invokeFromPage, launchBrowser, runCases, screenshotPath, startCore } from './support.mjs';
import { WAIT, freePort, openShellPage } from './system_pages.mjs';

// GET /v1/models on the local server with a bearer secret: the status code.
function listModels(port, secret) {
  return new Promise((resolve, reject) => {
    const request = http.get(
      { host: '127.0.0.1', port, path: '/v1/models', headers: { Authorization: `Bearer ${secret}` } },
      (response) => {
        response.resume();
        response.on('end', () => resolve(response.statusCode));
      },
    );
    request.once('error', reject);
  });
}

// Whether anything answers on the port.
function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const core = await startCore();
const browser = await launchBrowser();
try {
  const page = await openShellPage(browser, core, 'apikeys');
  // Revoke, rotate and delete ask the browser's own confirmation.
  page.on('dialog', (dialog) => void dialog.accept());
  const state = page.getByTestId('server-state');
  const toasts = page.locator('.toaster');
  const row = (name) => page.locator(`[data-testid="key-row"][data-key-name="${name}"]`);

  // The banner's secret, shown in full.
  async function bannerSecret() {
    const banner = page.getByTestId('secret-banner');
    await banner.waitFor();
    assert.match(await banner.getByTestId('secret-value').textContent(), /^sk-•+$/, 'the secret is masked by default');
    await banner.getByTestId('secret-toggle').click();
    return (await banner.getByTestId('secret-value').textContent()).trim();
  }

  async function closeBanner() {
    await page.getByTestId('secret-banner').getByRole('button', { name: '关闭提示' }).click();
    await page.getByTestId('secret-banner').waitFor({ state: 'detached' });
  }

  let port;
  let secret;
  await runCases([
    [
      'a port held by someone else makes start fail with a notification, the block still stopped',
      async () => {
        const holder = net.createServer();
        await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
        try {
          await state.getByText('已停止').waitFor(WAIT);
          await page.getByRole('heading', { level: 2, name: 'API Key 管理', exact: true }).waitFor(WAIT);
          await page.getByTestId('server-port').fill(String(holder.address().port));
          await page.getByRole('button', { name: '保存端口' }).click();
          await toasts.getByText('端口已保存（服务已停止时需重新启动后生效）').waitFor();
          await page.getByRole('button', { name: '启动', exact: true }).click();
          await toasts.locator('.toast-error').first().waitFor();
          assert.equal(await state.textContent(), '已停止');
        } finally {
          await new Promise((resolve) => holder.close(resolve));
        }
      },
    ],
    [
      'a port outside 1–65535 is refused before any command',
      async () => {
        await page.getByTestId('server-port').fill('70000');
        await page.getByRole('button', { name: '保存端口' }).click();
        await toasts.getByText('请输入有效端口（1–65535）').waitFor();
      },
    ],
    [
      'the page saves a free port and starts the server',
      async () => {
        port = await freePort();
        await page.getByTestId('server-port').fill(String(port));
        await page.getByRole('button', { name: '保存端口' }).click();
        await page.getByTestId('server-base-url').getByText(`http://127.0.0.1:${port}/v1`).waitFor();
        await page.getByRole('button', { name: '启动', exact: true }).click();
        await toasts.getByText('本地 API 已启动').waitFor();
        assert.equal(await state.textContent(), '运行中');
        assert.equal(await page.getByTestId('server-port').isDisabled(), true, 'the port is locked while running');
        assert.equal(await listening(port), true);
      },
    ],
    [
      'a nameless key is refused; a key created on the page is accepted by the server',
      async () => {
        await page.getByTestId('create-open').click();
        await page.getByTestId('create-submit').click();
        await toasts.getByText('请输入密钥名称').waitFor();
        await page.getByTestId('field-name').fill('e2e client');
        await page.getByTestId('create-submit').click();
        await toasts.getByText('API Key 创建成功').waitFor();
        secret = await bannerSecret();
        assert.match(secret, /^sk-/);
        await row('e2e client').waitFor();
        await page.screenshot({ path: screenshotPath('apikeys-dark') });
        assert.equal(await listModels(port, secret), 200);
        assert.equal(await listModels(port, 'sk-not-a-key'), 401);
      },
    ],
    [
      'after rotation the old secret gets 401 and the new one 200',
      async () => {
        await closeBanner();
        await row('e2e client').getByRole('button', { name: '轮换' }).click();
        await toasts.getByText('API Key 已轮换，请保存新密钥').waitFor();
        const rotated = await bannerSecret();
        assert.notEqual(rotated, secret);
        assert.equal(await listModels(port, secret), 401);
        assert.equal(await listModels(port, rotated), 200);
        secret = rotated;
      },
    ],
    [
      'after the banner closes no secret is in browser storage',
      async () => {
        await closeBanner();
        const stored = await page.evaluate(() =>
          [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`)).join('\n'),
        );
        assert.ok(!stored.includes(secret.slice(3)), 'the secret is in browser storage');
        assert.equal(await page.getByText(secret).count(), 0, 'the secret is still on the page');
      },
    ],
    [
      'a quota of 2.5 is refused; a request quota already used up refuses the next request',
      async () => {
        await row('e2e client').getByRole('button', { name: '编辑限制' }).click();
        const panel = page.getByTestId('edit-limits');
        assert.equal(await panel.getByTestId('field-expiresInDays').inputValue(), '0', 'a key without expiry reads 0');
        await panel.getByTestId('field-quotaMaxRequests').fill('2.5');
        await panel.getByRole('button', { name: '保存' }).click();
        await toasts.getByText('配额须为正整数或留空').waitFor();
        // The requests made so far use the whole quota.
        const listed = (await invokeFromPage(page, 'list_api_keys')).value;
        const used = listed.find((k) => k.name === 'e2e client').usage_count;
        assert.ok(used >= 1, `the accepted request was counted (usage ${used})`);
        await panel.getByTestId('field-quotaMaxRequests').fill(String(used));
        await panel.getByRole('button', { name: '保存' }).click();
        await toasts.getByText('API Key 限制已更新').waitFor();
        await row('e2e client').getByTestId('key-usage').getByText(`${used} / ${used} 次`).waitFor();
        assert.equal(await listModels(port, secret), 429);
      },
    ],
    [
      'a revoked key gets 401, and deleting removes it from the list',
      async () => {
        await row('e2e client').getByRole('button', { name: '撤销' }).click();
        await toasts.getByText('API Key 已撤销').waitFor();
        await row('e2e client').getByText('已撤销').waitFor();
        assert.equal(await listModels(port, secret), 401);
        await row('e2e client').getByRole('button', { name: '删除' }).click();
        await toasts.getByText('API Key 已删除').waitFor();
        await row('e2e client').waitFor({ state: 'detached' });
      },
    ],
    [
      'stop ends the server',
      async () => {
        await page.getByRole('button', { name: '停止', exact: true }).click();
        await toasts.getByText('本地 API 已停止').waitFor();
        assert.equal(await state.textContent(), '已停止');
        assert.equal(await listening(port), false);
      },
    ],
    [
      'the light theme',
      async () => {
        const light = await openShellPage(browser, core, 'apikeys', { theme: 'light' });
        await light.getByTestId('create-open').click();
        await light.getByTestId('server-state').getByText('已停止').waitFor();
        await light.screenshot({ path: screenshotPath('apikeys-light') });
      },
    ],
  ]);
} finally {
  await browser.close();
  await core.stop();
}
