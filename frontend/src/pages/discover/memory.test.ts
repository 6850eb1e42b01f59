import { describe, expect, it } from 'vitest';

import { memoryCheck, memoryWarning } from './memory';

// A check as the core answers it; `fits` and `check` decide, the figures are words.
function check(over: Record<string, unknown>) {
  return memoryCheck({
    fits: false,
    check: 'free_memory',
    need_mb: 10_000,
    slack_mb: 4096,
    budget_mb: 20_480,
    limit_pct: 90,
    headroom_mb: 9_992,
    available_mb: 12_186,
    machine_mb: 20_152,
    ...over,
  });
}

describe('memory warning of a repository', () => {
  it('says nothing when the core judged that it fits, or gave no check', () => {
    expect(memoryWarning(check({ fits: true, check: 'fits' }))).toBeNull();
    expect(memoryWarning(memoryCheck(undefined))).toBeNull();
    expect(memoryWarning(memoryCheck({ fits: false, check: 'bogus' }))).toBeNull();
  });

  it.each([
    // 10000 MiB needed, 9992 MiB may be used: both about 9.8 GiB; the need reads above.
    ['free_memory', { key: 'hf.memWarn', params: { need: '9.8', slack: '4.0', usable: '9.7', share: '82', avail: '11.9' } }],
    ['budget', { key: 'hf.memWarnLimit', params: { need: '9.8', slack: '4.0', budget: '20.0', pct: '90' } }],
    ['machine', { key: 'hf.memWarnMachine', params: { need: '9.8', slack: '4.0', most: '19.6' } }],
  ])('names the check a load would fail: %s', (failed, warning) => {
    expect(memoryWarning(check({ check: failed }))).toEqual(warning);
  });
});
