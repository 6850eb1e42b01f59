// Small texts of the usage page: durations, totals, live-turn ids and the
// upgrade events' phases and statuses.

/** Milliseconds followed by " ms" below one second, else seconds with two decimals and " s". */
export function durationText(ms: number): string {
  const value = Number.isFinite(ms) ? Math.max(0, ms) : 0;
  return value < 1000 ? `${Math.round(value)} ms` : `${(value / 1000).toFixed(2)} s`;
}

const grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

/** Totals with grouped digits; "—" when not a finite number. */
export function totalText(value: unknown): string {
  return typeof value === 'number' && Number.isFinite(value) ? grouped.format(value) : '—';
}

/** First eight characters of a live turn's id and "…". */
export function shortTurnId(id: string): string {
  return `${Array.from(id).slice(0, 8).join('')}…`;
}

const UPGRADE_PHASES = new Set(['detector', 'preflight', 'canary', 'rollback', 'rollout']);
const UPGRADE_STATUSES = new Set(['detected', 'passed', 'failed', 'promote', 'rollback', 'stable']);

/** The dictionary key for an upgrade phase or status, or the raw value when it has no text. */
export function upgradeLabel(kind: 'phase' | 'status', value: string): { key: string } | { raw: string } {
  if (kind === 'phase' && UPGRADE_PHASES.has(value)) return { key: `usage.upgradePhase.${value}` };
  if (kind === 'status' && UPGRADE_STATUSES.has(value)) return { key: `usage.upgradeStatus.${value}` };
  return { raw: value };
}

// The shown text of an upgrade phase or status.
export function upgradeEventLabel(kind: 'phase' | 'status', value: string, t: (key: string) => string): string {
  const label = upgradeLabel(kind, value);
  return 'key' in label ? t(label.key) : label.raw;
}

export const UPGRADE_EVENTS_SHOWN = 12;
export const USAGE_POLL_MS = 1000;
