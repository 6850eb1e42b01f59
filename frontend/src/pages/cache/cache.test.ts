import { describe, expect, it } from 'vitest';
import { cacheBytesText, integrityText, layerId, layerNotes } from './layers';

describe('cache layer id', () => {
  it.each([
    ['own id wins', { layer_id: 'l2', level: 'L1 (HF Hub)' }, 'l2'],
    ['blank id falls back to the level', { layer_id: '  ', level: 'L1 (HF Hub)' }, 'l1'],
    ['L2 from the level', { level: 'L2 (Norvix)' }, 'l2'],
    ['other level is L3', { level: 'L3 (App)' }, 'l3'],
    ['nothing known is L3', {}, 'l3'],
    ['lower-case level is not matched', { level: 'l1 cache' }, 'l3'],
  ])('%s', (_name, layer, id) => {
    expect(layerId(layer)).toBe(id);
  });
});

describe('cache figures', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1024 * 1024 - 1, '1024.00 KB'],
    [1024 * 1024, '1.00 MB'],
    [-5, '0 B'],
    [1.5 * 1024 ** 3, '1.50 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(cacheBytesText(bytes)).toBe(text);
  });

  it.each([
    ['some suspect files', { hits: 7, misses: 1, hit_rate: 0.875 }, '87.5%'],
    ['all complete', { hits: 3, misses: 0, hit_rate: 1 }, '100.0%'],
    ['suspect files only', { hits: 0, misses: 2, hit_rate: 0 }, '0.0%'],
    ['no file at all has nothing to measure', { hits: 0, misses: 0, hit_rate: 0 }, '—'],
    ['no figures at all', { hit_rate: null }, '—'],
  ])('integrity: %s', (_name, layer, text) => {
    expect(integrityText(layer)).toBe(text);
  });
});

describe('cache card notes', () => {
  const l3 = { layer_id: 'l3', hits: 0, misses: 0, total_bytes: 0, business_disk_entries: 0, business_cache_hits: 0, business_cache_misses: 0 };
  it.each([
    ['empty L1', { layer_id: 'l1', hits: 0, misses: 0, total_bytes: 0 }, ['app.cache.layerEmpty']],
    ['L1 holding partial files only', { layer_id: 'l1', hits: 0, misses: 2, total_bytes: 10 }, []],
    ['empty L3 without business files', l3, ['app.cache.l3EmptyHint', 'app.cache.bizCountersSinceStart']],
    ['L3 with files and counters', { ...l3, hits: 3, total_bytes: 900, business_disk_entries: 3, business_cache_hits: 5 }, []],
    ['L3 with files, counters idle since start', { ...l3, hits: 3, total_bytes: 900, business_disk_entries: 3 }, ['app.cache.bizCountersSinceStart']],
    ['truncated scan', { layer_id: 'l2', hits: 9, total_bytes: 1, truncated: true }, ['app.cache.truncated']],
  ])('%s', (_name, layer, notes) => {
    expect(layerNotes(layer)).toEqual(notes);
  });
});
