import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  DEFAULT_SETTINGS,
  STORAGE_KEYS,
  clampContextLength,
  mergeSettings,
  normalizeMirror,
  preferredMirrorForRequests,
  readStoredSettings,
  writeStoredSettings,
} from './document';
import { MemoryStorage } from './memoryStorage';

beforeEach(() => {
  vi.stubGlobal('localStorage', new MemoryStorage());
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('normalizeMirror', () => {
  it.each<[unknown, string]>([
    ['Tsinghua', 'HF-Mirror'],
    ['', 'HF-Mirror'],
    ['   ', 'HF-Mirror'],
    [undefined, 'HF-Mirror'],
    ['some-mirror', 'HF-Mirror'],
    ['huggingface.co', 'huggingface.co'],
    ['HF-Mirror', 'HF-Mirror'],
    ['ModelScope', 'ModelScope'],
  ])('%j becomes %s', (stored, name) => {
    expect(normalizeMirror(stored)).toBe(name);
  });
});

describe('mergeSettings', () => {
  it.each<[string, unknown, (s: ReturnType<typeof mergeSettings>) => unknown, unknown]>([
    ['mlxIpc with only kvBits as text', { mlxIpc: { kvBits: '8' } }, (s) => s.mlxIpc, { kvBits: 8, kvGroupSize: 64, quantizedKvStart: 0 }],
    ['unreadable mlxIpc values', { mlxIpc: { kvBits: 'x', kvGroupSize: null, quantizedKvStart: '' } }, (s) => s.mlxIpc, DEFAULT_SETTINGS.mlxIpc],
    ['no ui', { api: { port: 1 } }, (s) => s.ui, { locale: 'zh-CN' }],
    ['ui without a locale keeps its other keys', { ui: { compact: true } }, (s) => s.ui, { locale: 'zh-CN', compact: true }],
    ['a section merged key by key', { download: { max_concurrent: 5 } }, (s) => s.download, { ...DEFAULT_SETTINGS.download, max_concurrent: 5 }],
    ['a section that is not an object', { model: 'x' }, (s) => s.model, DEFAULT_SETTINGS.model],
    ['a fraction that is a text', { mlxMetalMemoryPoolFraction: '0.7' }, (s) => s.mlxMetalMemoryPoolFraction, 0.9],
    ['a fraction that is a number', { mlxMetalMemoryPoolFraction: 0.6 }, (s) => s.mlxMetalMemoryPoolFraction, 0.6],
    ['switches that are not booleans', { mlxResidentWorker: 'false', preheatEnabled: 0 }, (s) => [s.mlxResidentWorker, s.preheatEnabled], [true, true]],
    ['switches that are booleans', { mlxResidentWorker: false, preheatEnabled: false }, (s) => [s.mlxResidentWorker, s.preheatEnabled], [false, false]],
    ['an unknown top-level key is kept', { extra: [1] }, (s) => s.extra, [1]],
    ['no document', null, (s) => s, DEFAULT_SETTINGS],
  ])('%s', (_name, doc, pickValue, expected) => {
    expect(pickValue(mergeSettings(doc))).toEqual(expected);
  });

  it('does not share its sections with the defaults', () => {
    const merged = mergeSettings(null);
    merged.mlxIpc.kvBits = 2;
    merged.download.preferred_mirror = 'ModelScope';
    expect(DEFAULT_SETTINGS.mlxIpc.kvBits).toBe(4);
    expect(DEFAULT_SETTINGS.download.preferred_mirror).toBe('HF-Mirror');
  });
});

describe('clampContextLength', () => {
  it.each<[unknown, number]>([
    ['', 8192],
    ['abc', 8192],
    ['100', 512],
    [100, 512],
    [4096, 4096],
    ['2048.4', 2048],
    [100000, 8192],
  ])('%j gives %d', (entry, length) => {
    expect(clampContextLength(entry)).toBe(length);
  });
});

describe('stored document', () => {
  it.each([
    ['nothing stored', null, null],
    ['bad JSON', '{"ui":', null],
    ['JSON that is not an object', '[1,2]', null],
    ['a document', '{"ui":{"locale":"en"}}', { ui: { locale: 'en' } }],
  ])('%s', (_name, text, doc) => {
    if (text !== null) localStorage.setItem(STORAGE_KEYS.settings, text);
    expect(readStoredSettings()).toEqual(doc);
  });

  it('writes the JSON text it answers', () => {
    const text = writeStoredSettings({ download: { preferred_mirror: 'ModelScope' } });
    expect(localStorage.getItem(STORAGE_KEYS.settings)).toBe(text);
    expect(preferredMirrorForRequests()).toBe('ModelScope');
  });

  it.each([
    ['no document', null, null],
    ['an unreadable document', '{oops', null],
    ['no download section', '{"ui":{}}', null],
    ['a blank mirror', '{"download":{"preferred_mirror":" "}}', null],
    ['the legacy mirror', '{"download":{"preferred_mirror":"Tsinghua"}}', 'HF-Mirror'],
    ['an unknown mirror', '{"download":{"preferred_mirror":"elsewhere"}}', 'HF-Mirror'],
  ])('preferred mirror for requests with %s', (_name, text, mirror) => {
    if (text !== null) localStorage.setItem(STORAGE_KEYS.settings, text);
    expect(preferredMirrorForRequests()).toBe(mirror);
  });

  it('works without browser storage', () => {
    vi.stubGlobal('localStorage', undefined);
    expect(readStoredSettings()).toBeNull();
    expect(() => writeStoredSettings({})).not.toThrow();
  });
});
