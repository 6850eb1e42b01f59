// Figures of a load-test report as the page shows them.

import { formatBytes } from '../../api/format';

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** Bytes in the style of every size the window shows; a bad figure reads 0 B. */
export function reportBytesText(bytes: number): string {
  return formatBytes(isNumber(bytes) ? Math.max(0, bytes) : 0);
}

/** Latency figures with one decimal; null (shown as n/a) when the report has none. */
export function latencyText(ms: number | null | undefined): string | null {
  return isNumber(ms) ? ms.toFixed(1) : null;
}

export function qpsText(qps: number | null | undefined): string {
  return (isNumber(qps) ? qps : 0).toFixed(2);
}

/**
 * Completion tokens per wall-clock second, one decimal; null unless both the
 * tokens and the wall time are positive.
 */
export function completionRateText(completionTokens: number | null | undefined, wallTimeMs: number | null | undefined): string | null {
  if (!isNumber(completionTokens) || !isNumber(wallTimeMs) || completionTokens <= 0 || wallTimeMs <= 0) return null;
  return (completionTokens / (wallTimeMs / 1000)).toFixed(1);
}
