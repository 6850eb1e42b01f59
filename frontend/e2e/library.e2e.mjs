// The models page's library card of a GGUF copy that a download left
// unfinished, against the real core and a Hub that cannot be reached: the
// core's description of the file reads in the window's language, and
// "重新下载" says nothing before the core has answered, then only why the new
// download could not be created. Both languages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser, makeHome, runCases, screenshotPath, startCore } from './support.mjs';
import { WAIT, openShellPage } from './system_pages.mjs';

const REPO = 'org/gguf-cut';
const FILE = 'weights-q4_k_m.gguf';

// The folder as a cancelled download leaves it: the manifest unsealed, the
// file short of its expected size.
const home = makeHome();
const folder = path.join(home, 'Downloads/Norvix/models', REPO.replace('/', '__'));
fs.mkdirSync(folder, { recursive: true });
fs.writeFileSync(
  path.join(folder, '__norvix_download_manifest.json'),
  JSON.stringify({ version: 1, completed: false, artifacts: [{ name: FILE, expected_bytes: 1 << 20 }] }),
);
fs.writeFileSync(path.join(folder, FILE), Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(4092, 1)]));

const TEXTS = {
  'zh-CN': {
    description: `本机 GGUF：${FILE}`,
    button: '重新下载',
    failed: '创建任务失败',
    resumes: '已从已下载的部分继续下载',
    reason: '无法列出仓库文件（请检查仓库名或网络/镜像设置）: tree request',
  },
  en: {
    description: `Local GGUF: ${FILE}`,
    button: 'Download again',
    failed: 'Creating the task failed',
    resumes: 'The download continues from the part already downloaded',
    reason: "Could not list the repository's files (check the repository name, the network or the mirror settings): tree request",
  },
};

const core = await startCore({ home });
const browser = await launchBrowser();
try {
  const cases = [];
  for (const locale of ['zh-CN', 'en']) {
    const text = TEXTS[locale];
    cases.push([
      `${locale}: the card reads in the window's language and "${text.button}" shows only the core's refusal`,
      async () => {
        const page = await openShellPage(browser, core, 'models');
        if ((await page.evaluate(() => document.documentElement.lang)) !== locale) await page.getByTestId('language-toggle').click();
        const card = page.locator(`[data-testid=library-model][data-model-id="${REPO}"]`);
        await card.waitFor(WAIT);
        assert.equal((await card.locator('.lib-desc').innerText()).trim(), text.description);
        await card.scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshotPath(`library-gguf-card-${locale}`) });

        await card.getByRole('button', { name: text.button }).click();
        const toast = page.locator('.toast', { has: page.locator('.toast-title', { hasText: text.failed }) });
        await toast.waitFor(WAIT);
        assert.match(await toast.innerText(), new RegExp(text.reason.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
        assert.equal(await page.locator('.toast-title', { hasText: text.resumes }).count(), 0);
        await page.screenshot({ path: screenshotPath(`library-redownload-refused-${locale}`) });
        await page.context().close();
      },
    ]);
  }
  await runCases(cases);
} finally {
  await browser.close();
  await core.stop();
}
