import { describe, expect, it } from 'vitest';
import { CPU_RESERVE_REASON, effectivePoolText, poolPercent, preheatRefusal, reserveLine, selectedStrategy, statusKey } from './preheat';

describe('preheat status', () => {
  it.each([
    ['completed', 'preheat.status.completed'],
    ['preheating', 'preheat.status.preheating'],
    ['failed', 'preheat.status.failed'],
    ['idle', 'preheat.status.idle'],
    [null, 'preheat.status.idle'],
    ['toString', 'preheat.status.idle'],
  ])('%s shows %s', (status, key) => {
    expect(statusKey(status)).toBe(key);
  });

  it.each([
    ['frequency', 'predictive', 'frequency'],
    ['custom', 'frequency', 'custom'],
    ['turbo', 'frequency', 'frequency'],
    [null, 'predictive', 'predictive'],
  ] as const)('status strategy %s over %s selects %s', (strategy, current, selected) => {
    expect(selectedStrategy({ strategy }, current)).toBe(selected);
  });

  it('writes the reserve line only when a target is reported', () => {
    expect(reserveLine({ reserve_allocated_mb: 512 })).toBeNull();
    expect(reserveLine({ reserve_target_mb: 1024 })).toEqual({ label: 'preheat.reserveLabel', key: 'preheat.reserveLine', params: { alloc: 0, target: 1024 }, error: null });
    // On the CPU backend the worker's English reason becomes the page's own line.
    expect(reserveLine({ reserve_target_mb: 2048, reserve_allocated_mb: 0, reserve_error: CPU_RESERVE_REASON })).toEqual({
      label: 'preheat.reserveLabelCpu',
      key: 'preheat.reserveLineCpu',
      params: { alloc: 0, target: 2048 },
      error: null,
    });
    expect(reserveLine({ reserve_target_mb: 0, reserve_allocated_mb: 0, reserve_error: 'no Metal device' })?.error).toBe('no Metal device');
  });

  it.each([
    [0.9, 90, '90.0%'],
    [0.755, 76, '75.5%'],
    [Number.NaN, null, null],
    ['0.9', null, null],
  ])('pool fraction %s', (fraction, percent, text) => {
    expect(poolPercent(fraction)).toBe(percent);
    expect(effectivePoolText(fraction)).toBe(text);
  });

  it('refuses to start without a chat model', () => {
    expect(preheatRefusal(null)).toBe('preheat.needModel');
    expect(preheatRefusal('org/tiny')).toBeNull();
  });
});
