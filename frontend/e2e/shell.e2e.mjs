// The application shell in Chromium against the real core: navigation and
// headings, the language switch and the light theme across a reload.
import assert from 'node:assert/strict';

import { commandValue, launchBrowser, openPage, passWizard, pollUntil, runCases, screenshotPath, startCore } from './support.mjs';

const WAIT = { timeout: 60_000 };

const browser = await launchBrowser();
const core = await startCore();
let page;

const heading = () => page.locator('.page-title');
const rootClasses = () => page.evaluate(() => [...document.documentElement.classList]);

try {
  await runCases([
    [
      'a completed onboarding opens the shell on the overview with three groups of fifteen pages',
      async () => {
        page = await openPage(browser, core);
        // A fresh home starts in the wizard (covered by its own test): mark
        // the onboarding done and start again.
        await passWizard(page, WAIT);
        await heading().waitFor(WAIT);
        assert.equal(await heading().textContent(), '概览');
        assert.deepEqual(await page.locator('.nav-group').allTextContents(), ['工作区', '工具', '系统']);
        assert.equal(await page.locator('.nav-item').count(), 15);
        assert.equal(await page.locator('.nav-item[aria-current=page]').textContent(), '概览');
        assert.equal(await page.locator('.brand-sub').textContent(), '大模型推理工作台');
        // Not a macOS window: no drag regions.
        assert.equal(await page.locator('[data-drag-region]').count(), 0);
        await page.screenshot({ path: screenshotPath('shell-overview-dark') });
      },
    ],
    [
      'a page of the side bar shows its title and subtitle',
      async () => {
        await page.locator('.nav-item[data-page=logs]').click();
        assert.equal(await heading().textContent(), '运行日志');
        assert.match(await page.locator('.page-sub').textContent(), /norvix\.log/);
      },
    ],
    [
      'English switches the visible texts and the page language, and stays after a reload',
      async () => {
        await page.getByTestId('language-toggle').click();
        await page.locator('.nav-group').first().filter({ hasText: 'Workspace' }).waitFor(WAIT);
        assert.equal(await heading().textContent(), 'Logs');
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
        const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vesmar-settings')));
        assert.equal(stored.ui.locale, 'en');
        await page.reload();
        await heading().waitFor(WAIT);
        assert.equal(await heading().textContent(), 'Overview');
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
        await page.getByTestId('language-toggle').click();
        await page.locator('.page-title', { hasText: '概览' }).waitFor(WAIT);
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
      },
    ],
    [
      'a new window, with no page storage of its own, opens in the language last switched to',
      async () => {
        const coreLocale = async () => JSON.parse((await commandValue(page, 'get_app_ui_settings')) ?? '{}').ui?.locale;
        for (const [locale, title] of [['en', 'Overview'], ['zh-CN', '概览']]) {
          if ((await page.evaluate(() => document.documentElement.lang)) !== locale) await page.getByTestId('language-toggle').click();
          await pollUntil(async () => (await coreLocale()) === locale, WAIT, async () => `the core's document names ${await coreLocale()}`);
          const fresh = await openPage(browser, core);
          await fresh.locator('.page-title').waitFor(WAIT);
          assert.equal(await fresh.locator('.page-title').textContent(), title);
          await fresh.context().close();
        }
      },
    ],
    [
      'the light theme sets the root class and its storage key, and survives a reload',
      async () => {
        assert.deepEqual(await rootClasses(), []);
        await page.getByTestId('theme-toggle').click();
        assert.deepEqual(await rootClasses(), ['light']);
        assert.equal(await page.evaluate(() => localStorage.getItem('norvix-theme')), 'light');
        await page.reload();
        await heading().waitFor(WAIT);
        assert.deepEqual(await rootClasses(), ['light']);
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(background, 'rgb(250, 250, 252)');
        await page.screenshot({ path: screenshotPath('shell-overview-light') });
      },
    ],
    [
      'the system theme follows a light system scheme',
      async () => {
        await page.getByTestId('theme-toggle').click();
        assert.equal(await page.evaluate(() => localStorage.getItem('norvix-theme')), 'system');
        assert.deepEqual(await rootClasses(), []);
        await page.emulateMedia({ colorScheme: 'light' });
        await page.waitForFunction(() => document.documentElement.classList.contains('system'), null, WAIT);
        await page.getByTestId('theme-toggle').click();
        assert.deepEqual(await rootClasses(), []);
      },
    ],
  ]);
} finally {
  await browser.close();
  await core.stop();
}
