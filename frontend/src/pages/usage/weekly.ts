// Rows of the autonomy weekly report ("自治周报（按模型家族）").

export const WEEK_WINDOWS = [2, 4, 8, 12] as const;
export const DEFAULT_WEEK_WINDOW = 4;
export const MIN_BAR_PERCENT = 3;

export interface WeeklyPoint {
  weekStartMs: number;
  requestCount: number;
  errorRate: number;
  retuneCount: number;
  retuneSuccessCount: number;
  degradeCount: number;
}

export interface WeeklyFamily {
  modelFamily: string;
  points: WeeklyPoint[];
  anomalyTop: { reason: string; count: number }[];
}

export interface WeeklyRow {
  weekStartMs: number;
  requests: number;
  /** Error rate in percent, one decimal. */
  errorRateText: string;
  /** Retunes as the count and the successes joined by "/". */
  retunesText: string;
  degrades: number;
  /** Bar width in percent of the family's busiest week, at least 3. */
  barPercent: number;
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/**
 * A family whose weeks hold only tuner events has a busiest week of zero
 * requests; its bars then all draw at the minimum width.
 */
export function weeklyRows(points: readonly WeeklyPoint[]): WeeklyRow[] {
  const busiest = points.reduce((m, p) => Math.max(m, num(p.requestCount)), 0);
  return points.map((p) => {
    const requests = num(p.requestCount);
    const share = busiest > 0 ? (requests / busiest) * 100 : 0;
    return {
      weekStartMs: num(p.weekStartMs),
      requests,
      errorRateText: (num(p.errorRate) * 100).toFixed(1),
      retunesText: `${num(p.retuneCount)}/${num(p.retuneSuccessCount)}`,
      degrades: num(p.degradeCount),
      barPercent: Math.max(MIN_BAR_PERCENT, share),
    };
  });
}

/** The families the filter keeps: all of them, or the one chosen when the report has it. */
export function filterFamilies(families: readonly WeeklyFamily[], filter: string): WeeklyFamily[] {
  if (filter === 'all') return [...families];
  return families.filter((f) => f.modelFamily === filter);
}

type Translate = (key: string) => string;

// The core's anomaly reasons: the classes of failed turns ("timeout",
// "queue", "memory", "other") and of the tuner's degrade events
// ("TimeoutLike", "QueueLike", "MemoryLike").
const ANOMALY_KEYS: Record<string, string> = {
  timeout: 'usage.anomaly.timeout',
  TimeoutLike: 'usage.anomaly.timeout',
  queue: 'usage.anomaly.queue',
  QueueLike: 'usage.anomaly.queue',
  memory: 'usage.anomaly.memory',
  MemoryLike: 'usage.anomaly.memory',
  other: 'usage.anomaly.other',
};

/** Each anomaly as the reason in the UI's language, ": " and the count; null when there is none. */
export function anomalyTexts(family: WeeklyFamily, t: Translate): string[] | null {
  const list = family.anomalyTop ?? [];
  const reason = (r: string) => (Object.hasOwn(ANOMALY_KEYS, r) ? t(ANOMALY_KEYS[r]) : r);
  return list.length > 0 ? list.map((a) => `${reason(a.reason)}: ${num(a.count)}`) : null;
}

/** A model family as the page shows it: the core's "other" in the UI's language. */
export function familyName(family: string, t: Translate): string {
  return family === 'other' ? t('usage.familyOther') : family;
}
