import { describe, expect, it } from 'vitest';
import { coresText, cpuChangeText, diskText, loadAverageText, memoryText, mibText, percentOf, percentText, rateText, usageMark } from './figures';
import { TREND_CAPACITY, appendTrendSample } from './trend';

describe('usage marks', () => {
  it.each([
    [79.99, 'normal'],
    [80, 'amber'],
    [94.9, 'amber'],
    [95, 'red'],
    [100, 'red'],
    [Number.NaN, 'normal'],
    [null, 'normal'],
  ] as const)('%s %% is %s', (percent, mark) => {
    expect(usageMark(percent)).toBe(mark);
  });

  it('treats a total of 0 as unknown and shows it as "—"', () => {
    expect(percentOf(10, 0)).toBeNull();
    expect(percentText(percentOf(10, 0))).toBe('—');
    expect(percentOf(512, 2048)).toBe(25);
    expect(percentText(percentOf(1, 3))).toBe('33.3%');
    expect(percentText(null)).toBe('—');
  });
});

describe('sizes and rates', () => {
  it.each([
    [0, '0 MiB'],
    [1023.4, '1023 MiB'],
    [1024, '1.00 GiB'],
    [16384, '16.00 GiB'],
  ])('%d MiB reads %s', (mib, text) => {
    expect(mibText(mib)).toBe(text);
  });

  it.each([
    [0, '0 KiB/s'],
    [10000, '10 KiB/s'],
    [0.01 * 1048576, '0.01 MiB/s'],
    [25_000_000, '23.84 MiB/s'],
    [1023.99 * 1048576, '1023.99 MiB/s'],
    [1024 * 1048576, '1.00 GiB/s'],
  ])('%d B/s reads %s', (bytes, text) => {
    expect(rateText(bytes)).toBe(text);
  });
});

describe('card texts', () => {
  it.each([
    [null, 20, { key: 'monitor.cpuDeltaPending' }],
    [20, 20.04, { key: 'monitor.cpuDeltaFlat' }],
    [20, 19.96, { key: 'monitor.cpuDeltaFlat' }],
    [20, 21.26, { key: 'monitor.cpuDelta', params: { d: '+1.3' } }],
    [20, 17.5, { key: 'monitor.cpuDelta', params: { d: '-2.5' } }],
  ])('cpu from %s to %d', (previous, current, text) => {
    expect(cpuChangeText(previous, current)).toEqual(text);
  });

  it('names physical cores only when known, and joins load averages', () => {
    expect(coresText(10, 8)).toEqual({ key: 'monitor.coresWithPhysical', params: { l: 10, p: 8 } });
    expect(coresText(10, null)).toEqual({ key: 'monitor.cores', params: { l: 10 } });
    expect(loadAverageText(1.234, 0.5, 2)).toBe('1.23 · 0.50 · 2.00');
  });

  it('labels the disk by its mount, "/" when blank, and says when there is none', () => {
    expect(diskText('', 2048, 4096)).toEqual({ key: 'monitor.diskLine', params: { m: '/', u: '2.00 GiB', total: '4.00 GiB' } });
    expect(diskText('/data', 100, 500).params?.m).toBe('/data');
    expect(diskText('/', 0, 0)).toEqual({ key: 'monitor.noDisk' });
    expect(memoryText(900, 16384, 15484).params).toEqual({ u: '900 MiB', total: '16.00 GiB', a: '15.12 GiB' });
  });
});

describe('trend series', () => {
  it('seeds twelve copies of the first sample, then appends', () => {
    const seeded = appendTrendSample([], 42.5);
    expect(seeded).toEqual(Array(12).fill(42.5));
    expect(appendTrendSample(seeded, 50)).toEqual([...Array(12).fill(42.5), 50]);
  });

  it('holds at most 72 samples, dropping the oldest', () => {
    let series: number[] = [];
    for (let i = 0; i < 100; i++) series = appendTrendSample(series, i);
    expect(series).toHaveLength(TREND_CAPACITY);
    expect(series[0]).toBe(100 - TREND_CAPACITY);
    expect(series[TREND_CAPACITY - 1]).toBe(99);
  });
});
