// Figures of a load-test report as the page shows them.

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** Bytes as B, KiB with one decimal, or MiB with two. */
export function reportBytesText(bytes: number): string {
  if (!isNumber(bytes) || bytes < 1024) return `${isNumber(bytes) ? Math.max(0, Math.round(bytes)) : 0} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(2)} MiB`;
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
