// The first-run wizard in Chromium against the real core: the models-folder
// step with the dev bridge's folder chooser, completion into the shell, the
// once-per-installation hardware autofill, and the MLX step when no package
// index can be reached.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { commandValue, launchBrowser, makeHome, openPage, runCases, screenshotPath, startCore, unreachableIndexEnv } from './support.mjs';

const WAIT = { timeout: 60_000 };



async function shot(page, name) {
  await page.screenshot({ path: screenshotPath(name) });
}

const browser = await launchBrowser();
const home = makeHome();
const picked = path.join(home, 'picked-models');
fs.mkdirSync(picked);
const core = await startCore({ home, pickFolder: picked });
let page;
const defaultRoot = path.join(home, 'Downloads', 'Norvix', 'models');

try {
  await runCases([
    [
      'a spinner until the onboarding state answers, then the first step',
      async () => {
        const context = await browser.newContext({ colorScheme: 'dark', viewport: { width: 1280, height: 800 } });
        page = await context.newPage();
        page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route('**/invoke', async (route) => {
          if (route.request().postData()?.includes('"get_onboarding_state"')) await held;
          await route.continue();
        });
        await page.goto(core.pageUrl);
        await page.getByText('加载中…').waitFor(WAIT);
        assert.equal(await page.getByTestId('wizard').count(), 0);
        release();
        await page.getByRole('heading', { name: '欢迎使用 Norvix' }).waitFor(WAIT);
        assert.equal(await page.getByRole('button', { name: '上一步' }).isDisabled(), true);
        await page.unroute('**/invoke');
        await shot(page, 'wizard-step1-dark');
      },
    ],
    [
      'the hardware autofill ran once at the first start',
      async () => {
        await page.waitForFunction(() => localStorage.getItem('vesmar-mlx-ipc-hw-autofill-v1') === '1', null, WAIT);
        const defaults = await commandValue(page, 'get_mlx_ipc_hardware_defaults');
        assert.deepEqual(await commandValue(page, 'get_mlx_ipc_prefs'), defaults.prefs);
      },
    ],
    [
      'the models step shows the default folder, takes a picked one and goes back to the default',
      async () => {
        await page.getByRole('button', { name: '下一步' }).click();
        const root = page.getByTestId('library-root');
        await page.getByTestId('library-default').filter({ hasText: defaultRoot }).waitFor(WAIT);
        assert.equal(await root.textContent(), defaultRoot);
        await shot(page, 'wizard-step2-dark');

        await page.getByRole('button', { name: '选取文件夹…' }).click();
        await page.getByText('模型目录已更新').first().waitFor(WAIT);
        await root.filter({ hasText: picked }).waitFor(WAIT);
        assert.equal(await page.getByTestId('library-default').count(), 0);
        const state = await commandValue(page, 'get_onboarding_state');
        assert.equal(state.modelsLibraryRoot, picked);
        assert.equal(state.usingCustomRoot, true);

        await page.getByRole('button', { name: '使用默认位置' }).click();
        await root.filter({ hasText: defaultRoot }).waitFor(WAIT);
        assert.equal((await commandValue(page, 'get_onboarding_state')).usingCustomRoot, false);
      },
    ],
    [
      'the MLX step shows the environment status; "进入应用" stays on a refusal, else opens the shell, also after a reload',
      async () => {
        await page.getByRole('button', { name: '下一步' }).click();
        await page.getByTestId('bootstrap-progress').waitFor(WAIT);
        await shot(page, 'wizard-step3-dark');
        await page.getByRole('button', { name: '下一步' }).click();
        await page.getByRole('heading', { name: '一切就绪' }).waitFor(WAIT);
        // A completion the core refuses keeps the wizard and says so.
        await page.route('**/invoke', async (route) => {
          if (!route.request().postData()?.includes('"set_onboarding_completed"')) return route.continue();
          await route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: '{"ok":false,"value":"database is locked"}\n' });
        });
        await page.getByRole('button', { name: '进入应用' }).click();
        await page.getByText('database is locked').waitFor(WAIT);
        assert.equal(await page.getByText('操作失败').count() > 0, true);
        assert.equal(await page.getByTestId('wizard').count(), 1);
        assert.equal((await commandValue(page, 'get_onboarding_state')).onboardingCompleted, false);
        await page.unroute('**/invoke');
        await page.getByRole('button', { name: '进入应用' }).click();
        await page.getByTestId('wizard').waitFor({ state: 'detached', ...WAIT });
        await page.getByRole('heading', { name: '概览', exact: true }).waitFor(WAIT);
        assert.equal((await commandValue(page, 'get_onboarding_state')).onboardingCompleted, true);
        await page.reload();
        await page.getByRole('heading', { name: '概览', exact: true }).waitFor(WAIT);
        assert.equal(await page.getByTestId('wizard').count(), 0);
      },
    ],
    [
      'a cancelled folder pick changes nothing',
      async () => {
        const other = await startCore();
        try {
          const cancelPage = await openPage(browser, other, { colorScheme: 'light' });
          await cancelPage.getByRole('heading', { name: '欢迎使用 Norvix' }).waitFor(WAIT);
          await shot(cancelPage, 'wizard-step1-light');
          await cancelPage.getByRole('button', { name: '下一步' }).click();
          const root = cancelPage.getByTestId('library-root');
          await cancelPage.getByTestId('library-default').waitFor(WAIT);
          const before = await root.textContent();
          await shot(cancelPage, 'wizard-step2-light');
          await cancelPage.getByRole('button', { name: '选取文件夹…' }).click();
          // The pick has answered once the button is enabled again.
          await cancelPage.waitForFunction(() => {
            const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('选取文件夹…'));
            return button && !button.disabled;
          });
          assert.equal(await root.textContent(), before);
          assert.equal((await commandValue(cancelPage, 'get_onboarding_state')).usingCustomRoot, false);
          assert.equal(await cancelPage.getByText('模型目录已更新').count(), 0);
          await cancelPage.context().close();
        } finally {
          await other.stop();
        }
      },
    ],
    [
      'without a reachable package index the MLX step ends on its failure text with both retry buttons',
      async () => {
        const offline = await startCore({ python: false, env: await unreachableIndexEnv() });
        try {
          const offlinePage = await openPage(browser, offline);
          await offlinePage.getByRole('button', { name: '下一步' }).click();
          await offlinePage.getByTestId('library-root').waitFor(WAIT);
          await offlinePage.getByRole('button', { name: '下一步' }).click();
          await offlinePage.locator('[data-testid=bootstrap-progress][data-mark=failed]').waitFor({ timeout: 300_000 });
          await offlinePage
            .getByText('安装未完成或失败，请使用下方按钮在应用内重试（无需重新安装应用：应用自己的 Python 环境会在原处修复）。')
            .waitFor(WAIT);
          for (const name of ['第一步：标准环境重装', '第二步：深度处理环境']) {
            assert.equal(await offlinePage.getByRole('button', { name }).isEnabled(), true, name);
          }
          // The detail leads with the offline way before pip's own words.
          const detail = await offlinePage.locator('[data-testid=bootstrap-progress]').textContent();
          assert.match(detail, /The package index could not be reached .*VESMAR_WHEELS_DIR.*README.*pip install -r requirements 失败/s);
          await shot(offlinePage, 'wizard-step3-failed-dark');
        } finally {
          await offline.stop();
        }
      },
    ],
  ]);
} finally {
  await browser.close();
  await core.stop();
}
