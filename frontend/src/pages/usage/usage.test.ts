import { describe, expect, it } from 'vitest';
import { anomalyTexts, filterFamilies, weeklyRows, type WeeklyFamily, type WeeklyPoint } from './weekly';
import { pageView } from './pagination';
import { durationText, shortTurnId, totalText, upgradeLabel } from './texts';

const week = (weekStartMs: number, requestCount: number, extra: Partial<WeeklyPoint> = {}): WeeklyPoint => ({
  weekStartMs,
  requestCount,
  errorRate: 0,
  retuneCount: 0,
  retuneSuccessCount: 0,
  degradeCount: 0,
  ...extra,
});

describe('weekly report rows', () => {
  it('draws bars against the busiest week, never below 3 %', () => {
    const rows = weeklyRows([week(1, 200), week(2, 100), week(3, 2), week(4, 0)]);
    expect(rows.map((r) => r.barPercent)).toEqual([100, 50, 3, 3]);
  });

  it('draws every bar at the minimum when the busiest week has no requests', () => {
    const rows = weeklyRows([week(1, 0, { retuneCount: 2 }), week(2, 0, { degradeCount: 1 })]);
    expect(rows.map((r) => r.barPercent)).toEqual([3, 3]);
    expect(rows.every((r) => Number.isFinite(r.barPercent))).toBe(true);
  });

  it('shows error rate in percent and retunes as count/successes', () => {
    const [row] = weeklyRows([week(1, 10, { errorRate: 0.1234, retuneCount: 3, retuneSuccessCount: 2, degradeCount: 1 })]);
    expect(row).toMatchObject({ requests: 10, errorRateText: '12.3', retunesText: '3/2', degrades: 1 });
  });

  const families: WeeklyFamily[] = [
    { modelFamily: 'llama', points: [], anomalyTop: [] },
    { modelFamily: 'qwen', points: [], anomalyTop: [{ reason: 'timeout', count: 4 }, { reason: 'memory', count: 1 }] },
  ];

  it.each([
    ['all', ['llama', 'qwen']],
    ['qwen', ['qwen']],
    ['gemma', []],
  ])('family filter %s', (filter, names) => {
    expect(filterFamilies(families, filter).map((f) => f.modelFamily)).toEqual(names);
  });

  it('lists anomalies as "reason: count", none as null', () => {
    expect(anomalyTexts(families[1], (key) => key)).toEqual(['usage.anomaly.timeout: 4', 'usage.anomaly.memory: 1']);
    expect(anomalyTexts(families[0], (key) => key)).toBeNull();
  });
});

describe('recent turns paging', () => {
  it('moves back to page 1 when every turn on page 3 is removed', () => {
    expect(pageView(60, 20, 3)).toMatchObject({ page: 3, from: 40, to: 60, hasNext: false, hasPrevious: true });
    expect(pageView(0, 20, 3)).toMatchObject({ page: 1, pageCount: 1, from: 0, to: 0, hasPrevious: false, hasNext: false, params: { start: 0, end: 0, total: 0 } });
  });

  it.each([
    ['shrunk list keeps the last page', 25, 20, 3, 2, { start: 21, end: 25, total: 25 }],
    ['first page', 45, 10, 1, 1, { start: 1, end: 10, total: 45 }],
    ['middle page', 45, 10, 3, 3, { start: 21, end: 30, total: 45 }],
    ['partial last page', 45, 10, 5, 5, { start: 41, end: 45, total: 45 }],
    ['page 0 reads as 1', 45, 50, 0, 1, { start: 1, end: 45, total: 45 }],
    ['exact multiple', 40, 20, 2, 2, { start: 21, end: 40, total: 40 }],
  ])('%s', (_name, total, size, page, shown, params) => {
    const view = pageView(total, size, page);
    expect(view.page).toBe(shown);
    expect(view.params).toEqual(params);
  });
});

describe('usage texts', () => {
  it.each([
    [0, '0 ms'],
    [999, '999 ms'],
    [1000, '1.00 s'],
    [12345, '12.35 s'],
  ])('%d ms reads %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each([
    [1234567, '1,234,567'],
    [0, '0'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [undefined, '—'],
  ])('total %s reads %s', (value, text) => {
    expect(totalText(value)).toBe(text);
  });

  it('shortens live turn ids to eight characters', () => {
    expect(shortTurnId('0123456789abcdef')).toBe('01234567…');
    expect(shortTurnId('abc')).toBe('abc…');
  });

  it.each([
    ['phase', 'canary', { key: 'usage.upgradePhase.canary' }],
    ['phase', 'rollback', { key: 'usage.upgradePhase.rollback' }],
    ['status', 'rollback', { key: 'usage.upgradeStatus.rollback' }],
    ['status', 'promote', { key: 'usage.upgradeStatus.promote' }],
    ['phase', 'stable', { raw: 'stable' }],
    ['status', 'exploded', { raw: 'exploded' }],
  ] as const)('%s %s', (kind, value, label) => {
    expect(upgradeLabel(kind, value)).toEqual(label);
  });
});
