import { describe, expect, it } from 'vitest';

import { loadSettingsDocument } from './loadDocument';

function coreWith(answer: { success: boolean; data?: string | null; error?: string }) {
  const saved: string[] = [];
  const client = {
    getAppUiSettings: () => Promise.resolve(answer),
    saveAppUiSettings: ({ settingsJson }: { settingsJson: string }) => {
      saved.push(settingsJson);
      return Promise.resolve({ success: true });
    },
  };
  return { client, saved };
}

const browserText = '{"download":{"preferred_mirror":"Tsinghua"},  "extra":1}';

describe('settings document on opening the page', () => {
  it.each([
    ['the core has one', { success: true, data: '{"api":{"port":9}}' }, browserText, { api: { port: 9 } }, []],
    ['the core has none', { success: true, data: null }, browserText, JSON.parse(browserText), [browserText]],
    ['the core holds "{}"', { success: true, data: ' {} ' }, browserText, JSON.parse(browserText), [browserText]],
    ['the core text is not JSON', { success: true, data: 'not json' }, browserText, JSON.parse(browserText), [browserText]],
    ['the core cannot answer', { success: false, error: 'down' }, browserText, JSON.parse(browserText), [browserText]],
    ['neither has one', { success: true, data: null }, null, null, []],
    ['the browser copy is bad JSON', { success: true, data: null }, '{oops', null, []],
  ])('%s', async (_name, answer, stored, expected, moved) => {
    const { client, saved } = coreWith(answer);
    expect(await loadSettingsDocument(client, () => stored)).toEqual(expected);
    expect(saved).toEqual(moved);
  });
});
