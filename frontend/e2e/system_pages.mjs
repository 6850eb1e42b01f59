// Opening one page of the shell for the system pages' browser tests.
import assert from 'node:assert/strict';
import net from 'node:net';

import { invokeFromPage, openPage } from './support.mjs';

export const WAIT = { timeout: 60_000 };

// A new page (own storage) past onboarding, in the given theme, showing the
// side bar's page `id`.
export async function openShellPage(browser, core, id, { theme = 'dark' } = {}) {
  const page = await openPage(browser, core, { colorScheme: theme });
  const done = await invokeFromPage(page, 'set_onboarding_completed', { done: true });
  assert.equal(done.ok, true, JSON.stringify(done));
  await page.evaluate((choice) => localStorage.setItem('norvix-theme', choice), theme);
  await page.reload();
  await page.locator(`.nav-item[data-page=${id}]`).click(WAIT);
  return page;
}

// A loopback port that was free a moment ago.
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
