// Opening one page of the shell for the system pages' browser tests.
import { invokeFromPage, openPage } from './support.mjs';

export { freePort } from './support.mjs';

export const WAIT = { timeout: 60_000 };

// A new page (own storage) past onboarding, in the given theme, showing the
// side bar's page `id`.
export async function openShellPage(browser, core, id, { theme = 'dark' } = {}) {
  const page = await openPage(browser, core, { colorScheme: theme });
  // Where onboarding is not in the core yet, the failed state read opens the shell anyway.
  await invokeFromPage(page, 'set_onboarding_completed', { done: true });
  await page.evaluate((choice) => localStorage.setItem('norvix-theme', choice), theme);
  await page.reload();
  await page.locator(`.nav-item[data-page=${id}]`).click(WAIT);
  return page;
}

