import { describe, expect, it } from 'vitest';

import { t } from '../i18n';
import {
  UPGRADE_SAFETY_DEFAULTS,
  upgradeCompletion,
  upgradeConfigFrom,
  upgradeFieldValue,
  upgradeStatusLabel,
  upgradeStepIndex,
} from './upgradeSafety';

describe('upgrade-safety form', () => {
  it.each([
    ['checkIntervalSecs', '10', 3600, 60],
    ['rolloutWindowSecs', '900.4', 600, 900],
    ['oomStreak', '0', 3, 1],
    ['queueTimeoutStreak', '-5', 3, 1],
    ['oomStreak', 'abc', 3, 3],
    ['checkIntervalSecs', '', 1200, 1200],
    ['p95RegressRatio', '0.25', 0.15, 0.25],
    ['errorRateAbs', '-0.1', 0.02, 0],
  ] as const)('%s entry %j over %d gives %d', (key, entry, current, expected) => {
    expect(upgradeFieldValue(key, entry, current)).toBe(expected);
  });

  it('reads the core answer and falls back per field', () => {
    const answer = { ...UPGRADE_SAFETY_DEFAULTS, enabled: false, oomStreak: 7, errorRateDelta: 'x' };
    expect(upgradeConfigFrom(answer)).toEqual({ ...UPGRADE_SAFETY_DEFAULTS, enabled: false, oomStreak: 7 });
    expect(upgradeConfigFrom(null)).toBeNull();
    expect(upgradeConfigFrom([1, 2])).toBeNull();
  });
});

describe('upgrade progress', () => {
  it.each([
    [null, -1, '0/5', '—'],
    ['UPGRADE_DETECTED', 0, '1/5', '检测到升级'],
    ['PREFLIGHT_RUNNING', 1, '2/5', '预检中'],
    ['CANARY_RUNNING', 2, '3/5', '灰度中'],
    ['CANARY_FAILED', 2, '3/5', '灰度中'],
    ['ROLLOUT_RUNNING', 3, '4/5', '放量中'],
    ['AUTO_ROLLBACK', 3, '4/5', '自动回滚'],
    ['ROLLBACK_DONE', 3, '4/5', '自动回滚'],
    ['SAFE_MODE', 3, '4/5', 'Safe Mode'],
    ['RECOVERY_VERIFIED', 3, '4/5', '恢复验证'],
    ['STABLE', 4, '5/5', '稳定'],
    ['SOMETHING_NEW', -1, '0/5', 'SOMETHING_NEW'],
  ])('%s is step %d, %s, labelled %s', (status, index, completion, label) => {
    expect(upgradeStepIndex(status)).toBe(index);
    expect(upgradeCompletion(status)).toBe(completion);
    expect(upgradeStatusLabel(status, t)).toBe(label);
  });
});
