import { describe, expect, it } from 'vitest';

import { type ProfileFormTexts, profileForm, profileToSave, recommendProfile, retuneParams, roundKvWindow } from './profile';

describe('hardware recommendation', () => {
  it.each([
    { name: 'the ceiling limited by the catalog context', inputs: { ceiling: { maxKvSizeCap: 32768 }, catalogContextLength: 8000 }, kv: 7936 },
    { name: 'the ceiling under the catalog context', inputs: { ceiling: { maxKvSizeCap: 10000 }, catalogContextLength: 32768 }, kv: 9984 },
    { name: 'the catalog context without a ceiling', inputs: { catalogContextLength: 131072 }, kv: 131072 },
    { name: 'nothing known', inputs: {}, kv: 4096 },
    { name: 'a zero ceiling', inputs: { ceiling: { maxKvSizeCap: 0 }, catalogContextLength: 0 }, kv: 4096 },
    { name: 'a tiny context', inputs: { catalogContextLength: 100 }, kv: 256 },
  ])('KV window from $name', ({ inputs, kv }) => {
    expect(recommendProfile(inputs).maxKvSize).toBe(kv);
  });

  it.each([
    { name: 'physical cores under the cap', inputs: { physicalCores: 8, logicalCores: 16, ceiling: { mlxCpuThreadsCap: 12 } }, threads: 8 },
    { name: 'physical cores over the cap', inputs: { physicalCores: 16, ceiling: { mlxCpuThreadsCap: 6 } }, threads: 6 },
    { name: 'logical cores when physical ones are unknown', inputs: { physicalCores: null, logicalCores: 10 }, threads: 10 },
    { name: 'nothing known', inputs: {}, threads: 4 },
  ])('CPU threads from $name', ({ inputs, threads }) => {
    expect(recommendProfile(inputs).cpuThreadCount).toBe(threads);
  });

  it.each([
    { name: 'camelCase prefs', prefs: { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 512 }, kv: [8, 32, 512] },
    { name: 'snake_case prefs', prefs: { kv_bits: 2, kv_group_size: 128, quantized_kv_start: 0 }, kv: [2, 128, 0] },
    { name: 'empty prefs of a large machine', prefs: {}, kv: [4, 64, 0] },
    { name: 'no answer', prefs: null, kv: [4, 64, 0] },
  ])('KV quantization from $name', ({ prefs, kv }) => {
    const rec = recommendProfile({ hardwarePrefs: prefs });
    expect([rec.kvBits, rec.kvGroupSize, rec.quantizedKvStart]).toEqual(kv);
    expect([rec.maxTokens, rec.randomSeed]).toEqual([8192, 42]);
  });

  it.each([
    [255, 256],
    [256, 256],
    [511, 256],
    [8192, 8192],
  ])('KV window %d rounds to %d', (value, rounded) => {
    expect(roundKvWindow(value)).toBe(rounded);
  });
});

describe('dialog form', () => {
  const rec = recommendProfile({ ceiling: { maxKvSizeCap: 16384, mlxCpuThreadsCap: 8 }, physicalCores: 10 });

  it('without a stored profile shows the recommendation, deep thinking off and speed mode automatic', () => {
    expect(profileForm(null, rec)).toEqual({ ...rec, deepThinkingEnabled: false, speedModeEnabled: null });
  });

  it('takes what a stored profile holds and the recommendation for the rest', () => {
    const form = profileForm({ maxKvSize: 2048, randomSeed: 7, kvBits: 'eight', deepThinkingEnabled: true, speedModeEnabled: false }, rec);
    expect(form).toEqual({ ...rec, maxKvSize: 2048, randomSeed: 7, deepThinkingEnabled: true, speedModeEnabled: false });
  });

  const texts: ProfileFormTexts = {
    maxKvSize: '8192',
    maxTokens: '4096',
    kvBits: '4',
    kvGroupSize: '64',
    quantizedKvStart: '0',
    cpuThreadCount: '6',
    randomSeed: '42.9',
  };

  it('saves every field as a number, the seed rounded down, speed mode null for automatic', () => {
    expect(profileToSave(texts, { deepThinkingEnabled: true, speedModeEnabled: null })).toEqual({
      maxKvSize: 8192, maxTokens: 4096, kvBits: 4, kvGroupSize: 64, quantizedKvStart: 0, cpuThreadCount: 6, randomSeed: 42,
      deepThinkingEnabled: true, speedModeEnabled: null,
    });
  });

  it.each([
    ['an empty seed', { randomSeed: '' }],
    ['a blank field', { kvBits: '  ' }],
    ['text in a field', { maxTokens: '4k' }],
  ])('refuses %s', (_name, change) => {
    expect(profileToSave({ ...texts, ...change }, { deepThinkingEnabled: false, speedModeEnabled: true })).toBeNull();
  });

  it.each([
    { report: { bestMlxCpuThreads: 6, bestGenerationTps: 41.236 }, params: { threads: '6', tps: '41.24' } },
    { report: { bestMlxCpuThreads: 4, bestGenerationTps: null }, params: { threads: '4', tps: '—' } },
  ])('retune result $report', ({ report, params }) => {
    expect(retuneParams(report)).toEqual(params);
  });
});
