// Data of the three load-test charts, computed from the report's samples:
// latency per request, the latency histogram and the first-token times.

export interface LoadSample {
  seq: number;
  ok: boolean;
  latencyMs?: number | null;
  firstTokenMs?: number | null;
}

export interface LatencyPoint {
  seq: number;
  latencyMs: number;
  ok: boolean;
}

export interface HistogramBin {
  from: number;
  to: number;
  count: number;
}

export interface LatencyHistogram {
  bins: HistogramBin[];
  min: number;
  max: number;
  /** Smallest and largest latency joined by "–", followed by " ms". */
  label: string;
}

export const HISTOGRAM_BINS = 10;

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** Latency of every request in sequence order; failed ones are flagged for drawing. */
export function latencySeries(samples: readonly LoadSample[]): LatencyPoint[] {
  return samples
    .filter((s) => isNumber(s.latencyMs))
    .map((s) => ({ seq: s.seq, latencyMs: s.latencyMs as number, ok: s.ok }))
    .sort((a, b) => a.seq - b.seq);
}

/**
 * Ten equal bins between the smallest and largest successful latency. When
 * every successful latency is the same (simulated runs give that) they all
 * fall into one bin instead of dividing by a zero width. No successful
 * sample gives null.
 */
export function latencyHistogram(samples: readonly LoadSample[]): LatencyHistogram | null {
  const values = samples.filter((s) => s.ok && isNumber(s.latencyMs)).map((s) => s.latencyMs as number);
  if (values.length === 0) return null;
  const min = Math.min(...values);
  const max = Math.max(...values);
  const label = `${Math.round(min)}–${Math.round(max)} ms`;
  if (max === min) return { bins: [{ from: min, to: max, count: values.length }], min, max, label };

  const width = (max - min) / HISTOGRAM_BINS;
  const bins: HistogramBin[] = Array.from({ length: HISTOGRAM_BINS }, (_, i) => ({
    from: min + i * width,
    to: i === HISTOGRAM_BINS - 1 ? max : min + (i + 1) * width,
    count: 0,
  }));
  for (const v of values) {
    bins[Math.min(HISTOGRAM_BINS - 1, Math.floor((v - min) / width))].count += 1;
  }
  return { bins, min, max, label };
}

/** First-token times in sequence order; null when no request reported one. */
export function firstTokenSeries(samples: readonly LoadSample[]): { seq: number; firstTokenMs: number }[] | null {
  const points = samples
    .filter((s) => isNumber(s.firstTokenMs))
    .map((s) => ({ seq: s.seq, firstTokenMs: s.firstTokenMs as number }))
    .sort((a, b) => a.seq - b.seq);
  return points.length > 0 ? points : null;
}

/** Top of a chart's vertical scale: the largest value, or 1 when nothing is above 0. */
export function scaleMax(values: readonly number[]): number {
  const top = values.reduce((m, v) => (Number.isFinite(v) && v > m ? v : m), 0);
  return top > 0 ? top : 1;
}
