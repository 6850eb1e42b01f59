// Byte, speed and token-budget texts and numbers shared by the pages.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s'];

// Whole bytes, else two decimals in the largest unit that keeps the figure at
// 1 or more: every size on a page reads in the same style ("28.00 KB" beside
// "225.71 KB").
function scaled(value: number, units: readonly string[]): string {
  if (!Number.isFinite(value) || value === 0) return `0 ${units[0]}`;
  let power = 0;
  while (power < units.length - 1 && Math.abs(value) >= 1024 ** (power + 1)) power += 1;
  if (power === 0) return `${Math.round(value)} ${units[0]}`;
  return `${(value / 1024 ** power).toFixed(2)} ${units[power]}`;
}

export function formatBytes(bytes: number): string {
  return scaled(bytes, BYTE_UNITS);
}

export function formatSpeed(bytesPerSecond: number): string {
  return scaled(bytesPerSecond, SPEED_UNITS);
}

export const MAX_TOKENS_MIN = 64;
export const MAX_TOKENS_MAX = 8192;

// The chat commands' output-token override: rounded and kept within 64 … 8192;
// null (the core's own budget) when it is not a finite number.
export function clampMaxTokens(value: unknown): number | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  return Math.min(MAX_TOKENS_MAX, Math.max(MAX_TOKENS_MIN, Math.round(value)));
}
