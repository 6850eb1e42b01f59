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

/** Each anomaly as the reason, ": " and the count; null when there is none. */
export function anomalyTexts(family: WeeklyFamily): string[] | null {
  const list = family.anomalyTop ?? [];
  return list.length > 0 ? list.map((a) => `${a.reason}: ${num(a.count)}`) : null;
}
