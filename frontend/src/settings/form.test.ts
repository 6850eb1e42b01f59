import { describe, expect, it } from 'vitest';

import { dictionaries, translate } from '../i18n';
import { clampedEntry, kvFieldValue, kvPrefsFrom, memoryGib, mirrorLabel, poolPercent } from './form';

describe('KV fields', () => {
  it.each([
    ['kvBits', '8', 8],
    ['kvBits', 8, 8],
    ['kvBits', '', 4],
    ['kvBits', null, 4],
    ['kvBits', true, 4],
    ['kvBits', 'eight', 4],
    ['kvBits', 12, 8],
    ['kvBits', 0, 1],
    ['kvGroupSize', '32.6', 33],
    ['kvGroupSize', 0, 1],
    ['kvGroupSize', undefined, 64],
    ['quantizedKvStart', -3, 0],
    ['quantizedKvStart', '  ', 0],
    ['quantizedKvStart', 512, 512],
  ] as const)('%s from %j is %d', (field, value, expected) => {
    expect(kvFieldValue(field, value)).toBe(expected);
  });

  it.each([
    [{ kvBits: 8, kvGroupSize: 32, quantizedKvStart: 128 }, { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 128 }],
    [{ kv_bits: 2, kv_group_size: 128, quantized_kv_start: 5 }, { kvBits: 2, kvGroupSize: 128, quantizedKvStart: 5 }],
    [{}, { kvBits: 4, kvGroupSize: 64, quantizedKvStart: 0 }],
    [null, { kvBits: 4, kvGroupSize: 64, quantizedKvStart: 0 }],
  ])('prefs %j read as %j', (raw, expected) => {
    expect(kvPrefsFrom(raw)).toEqual(expected);
  });

  it('gives the memory size in GiB with one decimal', () => {
    expect(memoryGib({ memoryTotalMb: 16384 })).toBe('16.0');
    expect(memoryGib({ memoryTotalMb: 36864 + 512 })).toBe('36.5');
    expect(memoryGib({})).toBeNull();
  });
});

describe('number entries', () => {
  it.each([
    ['0', [1, 10], 3, true, 1],
    ['11', [1, 10], 3, true, 10],
    ['', [1, 10], 3, true, 3],
    ['0.3', [0.5, 0.98], 0.9, false, 0.5],
    ['0.755', [0.5, 0.98], 0.9, false, 0.755],
  ] as const)('entry %j in %j (fallback %d) gives %d', (entry, range, fallback, integer, expected) => {
    expect(clampedEntry(entry, [...range], fallback, integer)).toBe(expected);
  });

  it('shows the pool fraction and mirror rows as the page reads them', () => {
    expect(poolPercent(0.9)).toBe('90%');
    expect(poolPercent(0.755)).toBe('76%');
  });

  it.each([
    // The words follow the code, whatever the core's text says.
    ['zh-CN', { name: 'HF-Mirror', location: '中国', location_code: 'china' }, 'HF-Mirror (中国)'],
    ['en', { name: 'HF-Mirror', location: '中国大陆', location_code: 'china' }, 'HF-Mirror (China)'],
    ['en', { name: 'huggingface.co', location: '官方', location_code: 'official' }, 'huggingface.co (Official · Global)'],
    ['en', { name: 'ModelScope', location: '魔搭', location_code: 'china_modelscope' }, 'ModelScope (China · ModelScope (Hub weights still come through HF-Mirror))'],
    ['en', { name: 'Elsewhere', location: '自建', location_code: 'other' }, 'Elsewhere (自建)'],
    ['en', { name: 'Bare' }, 'Bare'],
  ] as const)('in %s a mirror row reads %j', (locale, row, expected) => {
    expect(mirrorLabel(row, (key) => translate(dictionaries, locale, key))).toBe(expected);
  });
});
