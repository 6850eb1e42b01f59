import { describe, expect, it } from 'vitest';

import { clampMaxTokens, formatBytes, formatSpeed } from './format';

describe('byte and speed texts', () => {
  it.each([
    [0, '0 B', '0 B/s'],
    [512, '512 B', '512 B/s'],
    [1024, '1.00 KB', '1.00 KB/s'],
    [1536, '1.50 KB', '1.50 KB/s'],
    [28 * 1024, '28.00 KB', '28.00 KB/s'],
    [231_127, '225.71 KB', '225.71 KB/s'],
    [1234567, '1.18 MB', '1.18 MB/s'],
    [5 * 1024 ** 3, '5.00 GB', '5.00 GB/s'],
    [2.5 * 1024 ** 4, '2.50 TB', '2560.00 GB/s'],
  ])('%d bytes', (value, bytes, speed) => {
    expect(formatBytes(value)).toBe(bytes);
    expect(formatSpeed(value)).toBe(speed);
  });
});

describe('clampMaxTokens', () => {
  it.each<[unknown, number | null]>([
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    [undefined, null],
    ['512', null],
    [10, 64],
    [9000, 8192],
    [100.6, 101],
    [2048, 2048],
  ])('%s gives %s', (value, clamped) => {
    expect(clampMaxTokens(value)).toBe(clamped);
  });
});
