// The upgrade-safety section: the configuration form the core stores, and
// how the upgrade state is shown as a five-step progress.

import { isRecord } from '../api/json';

export type UpgradeSafetyConfig = {
  enabled: boolean;
  checkIntervalSecs: number;
  rolloutWindowSecs: number;
  p95RegressRatio: number;
  errorRateAbs: number;
  errorRateDelta: number;
  ttftRegressRatio: number;
  oomStreak: number;
  queueTimeoutStreak: number;
  updatedAtMs: number;
};

// Used when the core's configuration cannot be read.
export const UPGRADE_SAFETY_DEFAULTS: UpgradeSafetyConfig = {
  enabled: true,
  checkIntervalSecs: 3600,
  rolloutWindowSecs: 600,
  p95RegressRatio: 0.15,
  errorRateAbs: 0.02,
  errorRateDelta: 0.01,
  ttftRegressRatio: 0.2,
  oomStreak: 3,
  queueTimeoutStreak: 3,
  updatedAtMs: 0,
};

type NumberKey = Exclude<keyof UpgradeSafetyConfig, 'enabled'>;

// The lower bound a form entry is held to; the ratios only have to be numbers.
const FIELD_MINIMUM: Partial<Record<NumberKey, number>> = {
  checkIntervalSecs: 60,
  rolloutWindowSecs: 60,
  oomStreak: 1,
  queueTimeoutStreak: 1,
};

const INTEGER_FIELDS: ReadonlySet<NumberKey> = new Set([
  'checkIntervalSecs',
  'rolloutWindowSecs',
  'oomStreak',
  'queueTimeoutStreak',
  'updatedAtMs',
]);

// One edited field: an unreadable entry keeps the field's current value;
// whole-number fields are rounded, and the minimum is applied last.
export function upgradeFieldValue(key: NumberKey, entry: string, current: number): number {
  const parsed = entry.trim() === '' ? Number.NaN : Number(entry);
  if (!Number.isFinite(parsed)) return current;
  const value = INTEGER_FIELDS.has(key) ? Math.round(parsed) : parsed;
  return Math.max(value, FIELD_MINIMUM[key] ?? 0);
}

// The configuration the core answered, every field checked; a field of the
// wrong kind takes its default (the core answers all ten, so this only guards
// against a half-built answer).
export function upgradeConfigFrom(raw: unknown): UpgradeSafetyConfig | null {
  if (!isRecord(raw)) return null;
  const source = raw;
  const config = { ...UPGRADE_SAFETY_DEFAULTS };
  if (typeof source.enabled === 'boolean') config.enabled = source.enabled;
  for (const key of Object.keys(UPGRADE_SAFETY_DEFAULTS) as (keyof UpgradeSafetyConfig)[]) {
    const value = source[key];
    if (key !== 'enabled' && typeof value === 'number' && Number.isFinite(value)) config[key] = value;
  }
  return config;
}

export const UPGRADE_STEPS = [
  'UPGRADE_DETECTED',
  'PREFLIGHT_RUNNING',
  'CANARY_RUNNING',
  'ROLLOUT_RUNNING',
  'STABLE',
] as const;

// States outside the five steps and the step they are shown at.
const STEP_OF_STATUS: Record<string, number> = {
  CANARY_FAILED: 2,
  AUTO_ROLLBACK: 3,
  ROLLBACK_DONE: 3,
  SAFE_MODE: 3,
  RECOVERY_VERIFIED: 3,
};

// The current step (0-based), or -1 without a state or for a state the page
// does not know.
export function upgradeStepIndex(status: string | null | undefined): number {
  if (!status) return -1;
  const index = (UPGRADE_STEPS as readonly string[]).indexOf(status);
  return index >= 0 ? index : (STEP_OF_STATUS[status] ?? -1);
}

// "n/5" of the completion line: the step's position + 1, 0 without a state.
export function upgradeCompletion(status: string | null | undefined): string {
  return `${upgradeStepIndex(status) + 1}/${UPGRADE_STEPS.length}`;
}

const LABEL_KEY_OF_STATUS: Record<string, string> = {
  UPGRADE_DETECTED: 'settings.upgrade.status.detected',
  PREFLIGHT_RUNNING: 'settings.upgrade.status.preflight',
  CANARY_RUNNING: 'settings.upgrade.status.canary',
  CANARY_FAILED: 'settings.upgrade.status.canary',
  ROLLOUT_RUNNING: 'settings.upgrade.status.rollout',
  STABLE: 'settings.upgrade.status.stable',
  AUTO_ROLLBACK: 'settings.upgrade.status.rollback',
  ROLLBACK_DONE: 'settings.upgrade.status.rollback',
  SAFE_MODE: 'settings.upgrade.status.safeMode',
  RECOVERY_VERIFIED: 'settings.upgrade.status.recoveryVerified',
};

// The status label: a dictionary text for the known states, any other value
// as it is, "—" without one.
export function upgradeStatusLabel(status: string | null | undefined, t: (key: string) => string): string {
  if (!status) return '—';
  const key = LABEL_KEY_OF_STATUS[status];
  return key ? t(key) : status;
}
