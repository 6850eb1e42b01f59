// Whether this machine is likely to load a Hub repository: the core judges
// each result by the rule of a load's own refusal (the weights its name
// suggests at Q4, the runtime allowance, the MLX memory limit's budget and
// the share of the memory free now) and the page words its warning.

import { isRecord } from '../../api/json';

// A load may take this share of the memory free now (the text names it).
const FREE_SHARE_PCT = 82;

// The core's memory check of one repository (`memory_check` of a result).
export interface MemoryCheck {
  fits: boolean;
  check: 'fits' | 'free_memory' | 'budget' | 'machine';
  needMb: number;
  slackMb: number;
  budgetMb: number;
  limitPct: number;
  headroomMb: number;
  availableMb: number;
  machineMb: number;
}

const CHECKS = ['fits', 'free_memory', 'budget', 'machine'] as const;

function mb(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;
}

/** The check as the core answered it, or null when there is none. */
export function memoryCheck(raw: unknown): MemoryCheck | null {
  if (!isRecord(raw) || typeof raw.fits !== 'boolean') return null;
  const check = (CHECKS as readonly unknown[]).includes(raw.check) ? (raw.check as MemoryCheck['check']) : null;
  if (check === null) return null;
  return {
    fits: raw.fits,
    check,
    needMb: mb(raw.need_mb),
    slackMb: mb(raw.slack_mb),
    budgetMb: mb(raw.budget_mb),
    limitPct: mb(raw.limit_pct),
    headroomMb: mb(raw.headroom_mb),
    availableMb: mb(raw.available_mb),
    machineMb: mb(raw.machine_mb),
  };
}

export function gbText(mb: number): string {
  return (mb / 1024).toFixed(1);
}

// One decimal of GiB, rounded up (a need) or down (what may be used), so a
// need above what may be used never reads as the same figure.
function gbUp(mb: number): string {
  return (Math.ceil((mb / 1024) * 10 - 1e-9) / 10).toFixed(1);
}
function gbDown(mb: number): string {
  return (Math.floor((mb / 1024) * 10 + 1e-9) / 10).toFixed(1);
}

export type MemoryWarning = { key: string; params: Record<string, string> };

// The warning beside a result that would be refused, or null. It names the
// check the load would fail: the memory free now, the MLX memory limit's
// budget, or this machine's memory as a whole.
export function memoryWarning(check: MemoryCheck | null): MemoryWarning | null {
  if (!check || check.fits || check.check === 'fits') return null;
  const need = { need: gbUp(check.needMb), slack: gbText(check.slackMb) };
  if (check.check === 'machine') return { key: 'hf.memWarnMachine', params: { ...need, most: gbDown(check.machineMb) } };
  if (check.check === 'budget') {
    return { key: 'hf.memWarnLimit', params: { ...need, budget: gbDown(check.budgetMb), pct: `${check.limitPct}` } };
  }
  return {
    key: 'hf.memWarn',
    params: { ...need, usable: gbDown(check.headroomMb), share: `${FREE_SHARE_PCT}`, avail: gbText(check.availableMb) },
  };
}
