// A trend chart's series of percentages (CPU or memory).

export const TREND_CAPACITY = 72;
export const TREND_SEED = 12;

/**
 * The first sample fills the series with twelve copies of itself so the
 * chart starts as a flat line; later samples are appended, the oldest
 * dropped once 72 are held.
 */
export function appendTrendSample(series: readonly number[], value: number): number[] {
  if (series.length === 0) return Array.from({ length: TREND_SEED }, () => value);
  const next = [...series, value];
  return next.length > TREND_CAPACITY ? next.slice(next.length - TREND_CAPACITY) : next;
}
