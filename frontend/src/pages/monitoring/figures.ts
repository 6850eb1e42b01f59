// Figures of the monitoring cards: percentages and their warning marks,
// sizes, rates and the small system-information texts.

export type UsageMark = 'normal' | 'amber' | 'red';

/** A card at 80 % or more is marked amber, at 95 % or more red. */
export function usageMark(percent: number | null | undefined): UsageMark {
  if (typeof percent !== 'number' || !Number.isFinite(percent)) return 'normal';
  if (percent >= 95) return 'red';
  if (percent >= 80) return 'amber';
  return 'normal';
}

/** used ÷ total × 100; a total of 0 is unknown and gives null. */
export function percentOf(used: number, total: number): number | null {
  return Number.isFinite(used) && Number.isFinite(total) && total > 0 ? (used / total) * 100 : null;
}

/** A percentage with one decimal and "%", or "—" when absent. */
export function percentText(percent: number | null | undefined): string {
  return typeof percent === 'number' && Number.isFinite(percent) ? `${percent.toFixed(1)}%` : '—';
}

/** Whole MiB below 1024, else GiB with two decimals. */
export function mibText(mib: number): string {
  const value = Number.isFinite(mib) ? Math.max(0, mib) : 0;
  return value < 1024 ? `${Math.round(value)} MiB` : `${(value / 1024).toFixed(2)} GiB`;
}

/** KiB/s below 0.01 MiB/s, MiB/s with two decimals, GiB/s from 1024 MiB/s. */
export function rateText(bytesPerSec: number): string {
  const bytes = Number.isFinite(bytesPerSec) ? Math.max(0, bytesPerSec) : 0;
  const mib = bytes / (1024 * 1024);
  if (mib < 0.01) return `${Math.round(bytes / 1024)} KiB/s`;
  if (mib < 1024) return `${mib.toFixed(2)} MiB/s`;
  return `${(mib / 1024).toFixed(2)} GiB/s`;
}

export interface TextRef {
  key: string;
  params?: Record<string, string | number>;
}

/** The CPU card's change against the previous sample. */
export function cpuChangeText(previous: number | null, current: number): TextRef {
  if (previous === null || !Number.isFinite(previous) || !Number.isFinite(current)) return { key: 'monitor.cpuDeltaPending' };
  const d = current - previous;
  if (Math.abs(d) < 0.05) return { key: 'monitor.cpuDeltaFlat' };
  return { key: 'monitor.cpuDelta', params: { d: `${d > 0 ? '+' : ''}${d.toFixed(1)}` } };
}

/** "{l} 逻辑" plus " · {p} 物理" when the physical cores are known. */
export function coresText(logical: number, physical: number | null | undefined): TextRef {
  return typeof physical === 'number' && physical > 0
    ? { key: 'monitor.coresWithPhysical', params: { l: logical, p: physical } }
    : { key: 'monitor.cores', params: { l: logical } };
}

export function loadAverageText(one: number, five: number, fifteen: number): string {
  return [one, five, fifteen].map((v) => (Number.isFinite(v) ? v : 0).toFixed(2)).join(' · ');
}

/** The disk card's line, or the no-volume text when no disk was found. */
export function diskText(label: string, usedMib: number, totalMib: number): TextRef {
  if (!(totalMib > 0)) return { key: 'monitor.noDisk' };
  return { key: 'monitor.diskLine', params: { m: label.trim() || '/', u: mibText(usedMib), total: mibText(totalMib) } };
}

/** "已用 {u} / 共 {total} · 可用 {a}" for the memory card. */
export function memoryText(usedMib: number, totalMib: number, availableMib: number): TextRef {
  return { key: 'monitor.memoryLine', params: { u: mibText(usedMib), total: mibText(totalMib), a: mibText(availableMib) } };
}

