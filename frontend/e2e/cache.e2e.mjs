// The cache and monitoring pages' completeness figures against the real core,
// over a models library holding a cancelled download (its manifest unsealed,
// its weights short of their expected size) beside a finished one, and an
// empty Hub cache: the cancelled folder's files count as suspect, and a layer
// with no file shows "—" instead of a rate. Both languages, both themes, two
// window sizes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, makeHome, runCases, screenshotPath, startCore } from './support.mjs';
import { WAIT, openShellPage } from './system_pages.mjs';

const MANIFEST = '__norvix_download_manifest.json';

// A download folder with its manifest and files of the given sizes.
function downloadFolder(root, name, completed, files) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, { recursive: true });
  const artifacts = files.map(([file, , expected]) => ({ name: file, expected_bytes: expected }));
  fs.writeFileSync(path.join(dir, MANIFEST), JSON.stringify({ version: 1, completed, artifacts }, null, 2));
  for (const [file, size] of files) fs.writeFileSync(path.join(dir, file), Buffer.alloc(size, 1));
}

const home = makeHome();
const library = path.join(home, 'Downloads/Norvix/models');
downloadFolder(library, 'org__cancelled', false, [['model.safetensors', 16384, 28672]]);
downloadFolder(library, 'org__finished', true, [['model.safetensors', 4096, 4096]]);
// The cancelled folder's weights are suspect and the finished folder's complete; the records
// themselves are bookkeeping, not model files, and count for neither.
const SUSPECT = 1;
const COMPLETE = 1;

const TEXTS = {
  'zh-CN': { cache: '模型缓存', monitoring: '运行监控', suspect: '疑似不完整', integrity: '完整率' },
  en: { cache: 'Model cache', monitoring: 'Monitoring', suspect: 'Likely partial', integrity: 'Integrity' },
};

// The figure under `label` on a layer's card.
async function figure(page, layer, label) {
  const card = page.getByTestId(`cache-layer-${layer}`);
  await card.waitFor(WAIT);
  return (await card.locator('.figure').filter({ hasText: label }).locator('.figure-value').textContent()).trim();
}

const core = await startCore({ home, env: { HF_HUB_CACHE: path.join(home, 'hub-cache') } });
const browser = await launchBrowser();
try {
  const cases = [];
  for (const [locale, theme, width, height] of [
    ['zh-CN', 'dark', 1024, 768],
    ['en', 'light', 1440, 900],
  ]) {
    const text = TEXTS[locale];
    cases.push([
      `${locale} ${theme} ${width}×${height}: the cancelled download is suspect and the empty Hub cache shows "—" on both pages`,
      async () => {
        const page = await openShellPage(browser, core, 'cache', { theme });
        await page.setViewportSize({ width, height });
        if ((await page.evaluate(() => document.documentElement.lang)) !== locale) await page.getByTestId('language-toggle').click();
        await page.locator('.page-title', { hasText: text.cache }).waitFor(WAIT);
        // The statistics refresh every few seconds; the first answer may still be on its way.
        await page
          .getByTestId('cache-layer-l2')
          .locator('.figure')
          .filter({ hasText: text.suspect })
          .locator('.figure-value', { hasText: new RegExp(`^${SUSPECT}$`) })
          .waitFor(WAIT);
        assert.equal(await figure(page, 'l2', text.suspect), String(SUSPECT));
        assert.equal(await figure(page, 'l2', text.integrity), `${((COMPLETE / (COMPLETE + SUSPECT)) * 100).toFixed(1)}%`);
        assert.equal(await figure(page, 'l1', text.integrity), '—');
        await page.screenshot({ path: screenshotPath(`cache-completeness-${locale}-${theme}-${width}`) });

        await page.locator('.nav-item[data-page=monitoring]').click();
        await page.locator('.page-title', { hasText: text.monitoring }).waitFor(WAIT);
        assert.equal(await figure(page, 'l1', text.integrity), '—');
        assert.equal(await figure(page, 'l2', text.suspect), String(SUSPECT));
        await page.getByTestId('cache-layer-l1').scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshotPath(`monitoring-completeness-${locale}-${theme}-${width}`) });
        await page.context().close();
      },
    ]);
  }
  await runCases(cases);
} finally {
  await browser.close();
  await core.stop();
}
