// Rules of the cache cards: which layer a statistics record belongs to, its
// figures as the cards show them and the notes a card carries.

import { formatBytes } from '../../api/format';

export interface CacheLayerStats {
  level?: string | null;
  layer_id?: string | null;
  path?: string | null;
  hits?: number | null;
  misses?: number | null;
  hit_rate?: number | null;
  total_bytes?: number | null;
  truncated?: boolean | null;
  business_cache_hits?: number | null;
  business_cache_misses?: number | null;
  business_disk_entries?: number | null;
  business_disk_bytes?: number | null;
  business_disk_path?: string | null;
}

/** The folder id `reveal_cache_folder` takes for the business cache. */
export const BUSINESS_FOLDER_ID = 'l3biz';

/** The layer's `layer_id`, else "l1" or "l2" from its level label, else "l3". */
export function layerId(layer: CacheLayerStats): string {
  const id = typeof layer.layer_id === 'string' ? layer.layer_id.trim() : '';
  if (id !== '') return id;
  const level = layer.level ?? '';
  if (level.includes('L1')) return 'l1';
  if (level.includes('L2')) return 'l2';
  return 'l3';
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** Bytes in the style of every size the window shows; a bad figure reads 0 B. */
export function cacheBytesText(bytes: number): string {
  return formatBytes(Math.max(0, num(bytes)));
}

/**
 * `hit_rate` × 100 with one decimal and "%"; "—" when the layer holds no file
 * at all, complete or suspect: there is nothing to measure.
 */
export function integrityText(layer: CacheLayerStats): string {
  if (num(layer.hits) + num(layer.misses) === 0) return '—';
  return `${(num(layer.hit_rate) * 100).toFixed(1)}%`;
}

/** Dictionary keys of the notes under a card, in display order. */
export function layerNotes(layer: CacheLayerStats): string[] {
  const notes: string[] = [];
  const isL3 = layerId(layer) === 'l3';
  const nothingCounted = num(layer.hits) === 0 && num(layer.misses) === 0 && num(layer.total_bytes) === 0;
  if (nothingCounted) {
    notes.push(isL3 && num(layer.business_disk_entries) === 0 ? 'app.cache.l3EmptyHint' : 'app.cache.layerEmpty');
  }
  if (isL3 && num(layer.business_cache_hits) === 0 && num(layer.business_cache_misses) === 0) notes.push('app.cache.bizCountersSinceStart');
  if (layer.truncated === true) notes.push('app.cache.truncated');
  return notes;
}
