// The application log page reading the real log file of a core that has just
// managed API keys, its filters, the clipboard buttons and the reveal (through
// a fake gdbus on the core's PATH that records its arguments); and the about
// page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { invokeFromPage, launchBrowser, runCases, screenshotPath, startCore } from './support.mjs';
import { WAIT, freePort, openShellPage } from './system_pages.mjs';

const fakeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'norvix-fake-tools-'));
const calls = path.join(fakeDir, 'calls.log');
for (const tool of ['gdbus', 'xdg-open']) {
  const script = path.join(fakeDir, tool);
  fs.writeFileSync(script, `#!/bin/sh\necho "${tool} $*" >> '${calls}'\nexit 0\n`);
  fs.chmodSync(script, 0o755);
}
process.on('exit', () => fs.rmSync(fakeDir, { recursive: true, force: true }));

const core = await startCore({ env: { PATH: `${fakeDir}:${process.env.PATH}` } });
const browser = await launchBrowser();
try {
  let page = await openShellPage(browser, core, 'logs');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: core.url });
  const toasts = page.locator('.toaster');
  const rows = page.getByTestId('log-entry');
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const category = (name) => page.locator('.log-categories .chip', { hasText: name });

  await runCases([
    [
      'the key actions are listed under api_key_audit, and the category filter keeps only them',
      async () => {
        const created = await invokeFromPage(page, 'generate_api_key', { name: 'audited', permissions: ['inference'] });
        assert.equal(created.ok, true, JSON.stringify(created));
        const revoked = await invokeFromPage(page, 'revoke_api_key', { keyId: created.value.key_id });
        assert.equal(revoked.ok, true, JSON.stringify(revoked));
        // The revoked key tried on the local server: a rejection, logged as a warning.
        const port = await freePort();
        await invokeFromPage(page, 'set_openai_local_server_config', { payload: { port } });
        assert.equal((await invokeFromPage(page, 'start_openai_local_server')).ok, true);
        const status = await new Promise((resolve, reject) =>
          http
            .get({ host: '127.0.0.1', port, path: '/v1/models', headers: { Authorization: `Bearer ${created.value.key}` } }, (response) => {
              response.resume();
              resolve(response.statusCode);
            })
            .once('error', reject),
        );
        assert.equal(status, 401);
        await invokeFromPage(page, 'stop_openai_local_server');
        await page.getByRole('button', { name: '刷新' }).click();
        await page.locator('[data-testid=log-entry][data-target*=api_key_audit]').first().waitFor(WAIT);
        const total = await rows.count();
        await category('api_key_audit').click();
        const targets = await rows.evaluateAll((els) => els.map((el) => el.dataset.target));
        assert.ok(targets.length >= 2, `audit entries: ${targets.length}`);
        assert.ok(targets.length < total, 'the filter hid the other entries');
        assert.ok(targets.every((t) => t.includes('api_key_audit')), targets.join(', '));
        await page.screenshot({ path: screenshotPath('logs-dark') });
        // Choosing the active category again clears it (the core keeps
        // logging meanwhile, so the list may have grown since).
        await category('api_key_audit').click();
        assert.ok((await rows.count()) >= total, `${await rows.count()} entries after clearing, ${total} before`);
        assert.ok((await rows.evaluateAll((els) => els.filter((el) => !el.dataset.target.includes('api_key_audit')).length)) > 0);
      },
    ],
    [
      '"other" keeps entries outside the seven categories; "仅异常与警告" keeps warnings and errors only',
      async () => {
        await category('其他').click();
        const others = await rows.evaluateAll((els) => els.map((el) => el.dataset.target));
        assert.ok(others.length > 0);
        for (const name of ['app_startup', 'model_download', 'model_load', 'session_chat', 'mlx_resident', 'mlx_route', 'api_key_audit']) {
          assert.ok(others.every((t) => !t.includes(name)), `${name} under "other"`);
        }
        await page.getByRole('button', { name: '清除筛选' }).click();
        const statuses = await rows.evaluateAll((els) => els.map((el) => el.dataset.status));
        assert.ok(statuses.includes('normal'));
        await page.getByLabel('仅异常与警告').check();
        const problems = await rows.evaluateAll((els) => els.map((el) => el.dataset.status));
        assert.ok(problems.length > 0, 'no warning or error entry is listed');
        assert.ok(problems.every((s) => s === 'warning' || s === 'error'), problems.join(', '));
        await page.getByRole('button', { name: '清除筛选' }).click();
      },
    ],
    [
      'an entry expands to its detail; a search that matches nothing shows the empty state',
      async () => {
        await rows.first().locator('button').click();
        await rows.first().locator('.log-detail').waitFor();
        await page.getByPlaceholder('搜索摘要或详情').fill('no entry says this 1f3c');
        await page.getByText('没有符合筛选条件的日志').waitFor();
        await page.getByRole('button', { name: '清除筛选' }).click();
      },
    ],
    [
      '"复制诊断摘要" and "复制全部" put the log texts on the clipboard',
      async () => {
        await page.getByRole('button', { name: '复制诊断摘要' }).click();
        await toasts.getByText('诊断摘要已复制').waitFor();
        assert.ok((await clipboard()).startsWith('# Norvix diagnostic excerpt'));
        await page.getByRole('button', { name: '复制全部' }).click();
        await toasts.getByText('已复制到剪贴板').waitFor();
        assert.match(await clipboard(), /api_key_audit/);
      },
    ],
    [
      '"在文件管理器中显示" reveals the log file',
      async () => {
        await page.getByRole('button', { name: '在文件管理器中显示' }).click();
        const started = Date.now();
        while (!fs.existsSync(calls) && Date.now() - started < 10_000) await new Promise((r) => setTimeout(r, 100));
        const recorded = fs.readFileSync(calls, 'utf8');
        assert.match(recorded, /^gdbus call --session .*ShowItems/m);
        assert.match(recorded, /file:\/\/\S*norvix\.log/);
        assert.equal(await toasts.getByText('无法打开日志位置').count(), 0);
      },
    ],
    [
      'the log page in the light theme',
      async () => {
        const light = await openShellPage(browser, core, 'logs', { theme: 'light' });
        await light.getByTestId('log-entry').first().waitFor(WAIT);
        await light.screenshot({ path: screenshotPath('logs-light') });
        await light.close();
      },
    ],
    [
      'the about page shows the version and the publisher (no telephone), dark and light',
      async () => {
        for (const theme of ['dark', 'light']) {
          page = await openShellPage(browser, core, 'about', { theme });
          await page.getByTestId('about-version').getByText(/^v\d+\.\d+\.\d+/).waitFor(WAIT);
          assert.equal(await page.locator('.about-title').textContent(), 'Norvix 软件介绍');
          // No placeholder telephone number; the description names no Apple hardware.
          assert.equal(await page.locator('a[href^="tel:"]').count(), 0);
          assert.doesNotMatch(await page.locator('.about-text').first().textContent(), /Apple/);
          await page.screenshot({ path: screenshotPath(`about-${theme}`) });
        }
      },
    ],
  ]);
} finally {
  await browser.close();
  await core.stop();
}
