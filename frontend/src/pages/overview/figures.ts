// What the overview computes from its six reads: the chat model's state, the
// machine figures, the uptime and the bytes the cache layers hold.

import { formatBytes } from '../../api/format';
import { isActiveOrResumable } from '../../api/predicates';
import type { DownloadTask } from '../../api/records';
import { type NamedModel, displayName } from '../models/displayName';

export type ShownText = { key: string; params?: Record<string, string | number> } | { text: string };

const DASH = '—';

export function chatModelLabel(chatModel: string | null, models: readonly NamedModel[]): ShownText {
  return chatModel ? { text: displayName(chatModel, models) } : { key: 'overview.chatModel.none' };
}

// The warning shown when the chosen chat model is not among the loaded ids.
export function chatModelNotLoaded(chatModel: string | null, loadedIds: readonly string[], models: readonly NamedModel[]): ShownText | null {
  if (!chatModel || loadedIds.includes(chatModel)) return null;
  return { key: 'overview.engine.chatNotLoaded', params: { name: displayName(chatModel, models) } };
}

export function versionText(version: unknown): string {
  return typeof version === 'string' && version.trim() !== '' ? version : DASH;
}

// The runtime's package versions under the names the core reports them
// (`stackVersions` of the runtime information), as the overview shows them.
export const STACK_VERSIONS = [
  ['python', 'python'],
  ['mlx', 'mlx'],
  ['mlxLm', 'mlx-lm'],
  ['transformers', 'transformers'],
] as const;

export type StackVersions = Partial<Record<(typeof STACK_VERSIONS)[number][0], unknown>>;

export function stackVersionsText(versions: StackVersions | null | undefined): string {
  return STACK_VERSIONS.map(([key, label]) => `${label} ${versionText(versions?.[key])}`).join(' · ');
}

export function totalsText(totals: { total_requests?: number; total_errors?: number } | null | undefined): ShownText {
  return { key: 'overview.turns.totals', params: { req: totals?.total_requests ?? 0, err: totals?.total_errors ?? 0 } };
}

export interface MachineStatus {
  cpu_usage_percent: number;
  memory_usage_mb: number;
  memory_total_mb: number;
}

export function machineFigures(status: MachineStatus): { cpuPercent: string; memoryPercent: string; memoryUsed: string } {
  const total = status.memory_total_mb;
  return {
    cpuPercent: status.cpu_usage_percent.toFixed(1),
    memoryPercent: total > 0 ? ((status.memory_usage_mb / total) * 100).toFixed(1) : DASH,
    memoryUsed: `${Math.round(status.memory_usage_mb)} / ${Math.round(total)} MiB`,
  };
}

// Days only when there are any, hours when they or the days are non-zero,
// minutes always; null (shown as "—") when the uptime is not positive.
export function uptimeParts(seconds: number): ShownText[] | null {
  if (!(seconds > 0)) return null;
  const d = Math.floor(seconds / 86_400);
  const h = Math.floor((seconds % 86_400) / 3_600);
  const m = Math.floor((seconds % 3_600) / 60);
  const parts: ShownText[] = [];
  if (d > 0) parts.push({ key: 'time.uptime.d', params: { d } });
  if (h > 0 || d > 0) parts.push({ key: 'time.uptime.h', params: { h } });
  parts.push({ key: 'time.uptime.m', params: { m } });
  return parts;
}

function layerBytes(layer: unknown): number {
  const bytes = typeof layer === 'object' && layer !== null ? (layer as { total_bytes?: unknown }).total_bytes : undefined;
  return typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
}

export function cacheBytes(stats: { stats: readonly unknown[] } | null | undefined): number {
  return (stats?.stats ?? []).reduce<number>((sum, layer) => sum + layerBytes(layer), 0);
}

// Bytes in the style of every size the window shows.
export function cacheBytesText(bytes: number): string {
  return formatBytes(bytes);
}

// The engine card's list: each loaded id with its display name, or the empty text.
export function engineList(loadedIds: readonly string[], models: readonly NamedModel[]): Array<{ id: string; name: string }> | ShownText {
  if (loadedIds.length === 0) return { key: 'overview.engine.empty' };
  return loadedIds.map((id) => ({ id, name: displayName(id, models) }));
}

const DOWNLOADS_SHOWN = 6;

// Downloads that are running or can be resumed: their number for the figure
// and the first few for the card, each under its model name or id.
export function unfinishedDownloads(tasks: readonly DownloadTask[]): { count: number; shown: Array<{ id: string; name: string; status: string }> } {
  const unfinished = tasks.filter(isActiveOrResumable);
  return {
    count: unfinished.length,
    shown: unfinished.slice(0, DOWNLOADS_SHOWN).map((t) => ({ id: t.id, name: t.model_name || t.model_id, status: t.status })),
  };
}
