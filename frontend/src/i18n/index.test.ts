import { afterEach, describe, expect, it, vi } from 'vitest';

import { MemoryStorage } from '../settings/memoryStorage';
import { type Dictionary, type Locale, dictionaries, t, translate } from './index';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

describe('translate', () => {
  const tables: Record<Locale, Dictionary[]> = {
    'zh-CN': [
      { 'a.both': '甲', 'a.zhFirst': '中一', 'a.shared': '先' },
      { 'a.zhSecond': '中二', 'a.shared': '后', 'a.params': '{name} 与 {name}，共 {count} 个' },
    ],
    en: [{ 'a.both': 'A', 'a.params': '{name} and {name}, {count} in all' }, { 'a.enSecond': 'second' }],
  };

  it.each<[Locale, string, string]>([
    ['en', 'a.both', 'A'],
    ['en', 'a.enSecond', 'second'],
    ['en', 'a.zhFirst', '中一'],
    ['en', 'a.zhSecond', '中二'],
    ['zh-CN', 'a.both', '甲'],
    ['zh-CN', 'a.enSecond', 'a.enSecond'],
    ['zh-CN', 'a.shared', '先'],
    ['en', 'no.such.key', 'no.such.key'],
  ])('%s %s gives %s', (locale, key, text) => {
    expect(translate(tables, locale, key)).toBe(text);
  });

  it('replaces every parameter and leaves unknown ones', () => {
    expect(translate(tables, 'zh-CN', 'a.params', { name: 'Qwen', count: 2 })).toBe('Qwen 与 Qwen，共 2 个');
    expect(translate(tables, 'en', 'a.params', { count: 0 })).toBe('{name} and {name}, 0 in all');
  });

  it('shows a missing key as the key itself', () => {
    expect(t('app.noSuchKey.anywhere')).toBe('app.noSuchKey.anywhere');
  });
});

describe('dictionaries', () => {
  it('hold the same keys in both languages', () => {
    const keys = (locale: Locale) => new Set(dictionaries[locale].flatMap((table) => Object.keys(table)));
    const zh = keys('zh-CN');
    const en = keys('en');
    expect([...zh].filter((key) => !en.has(key)), 'missing in en').toEqual([]);
    expect([...en].filter((key) => !zh.has(key)), 'missing in zh-CN').toEqual([]);
  });

  it('hold only non-empty texts', () => {
    for (const locale of ['zh-CN', 'en'] as const) {
      for (const table of dictionaries[locale]) {
        for (const [key, text] of Object.entries(table)) expect(text.trim(), `${locale} ${key}`).not.toBe('');
      }
    }
  });
});

// A fresh module on a page whose storage holds `stored` as the settings document.
async function loadWithStored(stored: string | null) {
  const storage = new MemoryStorage();
  if (stored !== null) storage.setItem('vesmar-settings', stored);
  const root = { lang: '' };
  vi.stubGlobal('localStorage', storage);
  vi.stubGlobal('document', { documentElement: root });
  vi.resetModules();
  const i18n = await import('./index');
  return { i18n, storage, root };
}

describe('current language', () => {
  it.each<[string | null, Locale]>([
    [null, 'zh-CN'],
    ['{"ui":{"locale":"en"}}', 'en'],
    ['{"ui":{"locale":"fr"}}', 'zh-CN'],
    ['{"download":{}}', 'zh-CN'],
    ['{"ui":', 'zh-CN'],
  ])('starts from the stored document %s as %s', async (stored, locale) => {
    const { i18n, root } = await loadWithStored(stored);
    expect(i18n.getLocale()).toBe(locale);
    expect(root.lang).toBe(locale);
  });

  it('a switch writes ui.locale into the stored document and keeps its other keys', async () => {
    const { i18n, storage, root } = await loadWithStored('{"ui":{"x":1},"download":{"preferred_mirror":"ModelScope"}}');
    i18n.setLocale('en');
    expect(i18n.getLocale()).toBe('en');
    expect(root.lang).toBe('en');
    expect(JSON.parse(storage.getItem('vesmar-settings') ?? '')).toEqual({
      ui: { x: 1, locale: 'en' },
      download: { preferred_mirror: 'ModelScope' },
    });
  });

  it('a switch without a stored document stores one holding the language', async () => {
    const { i18n, storage } = await loadWithStored(null);
    i18n.setLocale('en');
    i18n.setLocale('zh-CN');
    expect(JSON.parse(storage.getItem('vesmar-settings') ?? '')).toEqual({ ui: { locale: 'zh-CN' } });
  });

  it('formats dates in the current language', async () => {
    const { i18n } = await loadWithStored(null);
    const noon = Date.UTC(2026, 11, 15, 12, 0, 0);
    expect(i18n.formatDateTime(noon)).toMatch(/^2026\/12\/1[45]/);
    i18n.setLocale('en');
    expect(i18n.formatDateTime(noon)).toMatch(/^12\/1[45]\/2026, .*[AP]M$/);
  });
});
