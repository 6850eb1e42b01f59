// Conversions between the settings form's entries and the document's values.

import { isRecord } from '../api/json';
import { DEFAULT_MLX_IPC, type MlxIpcPrefs, finiteNumber } from './document';

export type KvPrefs = MlxIpcPrefs;

export const KV_DEFAULTS: KvPrefs = DEFAULT_MLX_IPC;

type KvField = keyof KvPrefs;

const KV_RANGE: Record<KvField, [min: number, max: number]> = {
  kvBits: [1, 8],
  kvGroupSize: [1, Number.MAX_SAFE_INTEGER],
  quantizedKvStart: [0, Number.MAX_SAFE_INTEGER],
};

const SNAKE_NAME: Record<KvField, string> = {
  kvBits: 'kv_bits',
  kvGroupSize: 'kv_group_size',
  quantizedKvStart: 'quantized_kv_start',
};

// One KV field from a stored value, a core answer or a typed entry: an empty
// or unreadable value gives the default, a number is rounded into its range.
export function kvFieldValue(field: KvField, value: unknown): number {
  const parsed = finiteNumber(value);
  if (parsed === undefined) return KV_DEFAULTS[field];
  const [min, max] = KV_RANGE[field];
  return Math.min(Math.max(Math.round(parsed), min), max);
}

// The three KV fields of an answer (`get_mlx_ipc_prefs`, or the `prefs` of the
// hardware defaults), in camelCase or snake_case.
export function kvPrefsFrom(raw: unknown): KvPrefs {
  const source = isRecord(raw) ? raw : {};
  const pick = (field: KvField) => kvFieldValue(field, source[field] ?? source[SNAKE_NAME[field]]);
  return { kvBits: pick('kvBits'), kvGroupSize: pick('kvGroupSize'), quantizedKvStart: pick('quantizedKvStart') };
}

// Installed memory in GiB with one decimal, for the KV hints.
export function memoryGib(hardwareDefaults: unknown): string | null {
  const mb = (hardwareDefaults as { memoryTotalMb?: unknown } | null)?.memoryTotalMb;
  return typeof mb === 'number' && Number.isFinite(mb) ? (mb / 1024).toFixed(1) : null;
}

// A number field with a range: an unreadable entry gives `fallback`, a number
// is held inside the range (and rounded when `integer`).
export function clampedEntry(entry: string, [min, max]: [number, number], fallback: number, integer = true): number {
  const parsed = finiteNumber(entry);
  if (parsed === undefined) return fallback;
  return Math.min(Math.max(integer ? Math.round(parsed) : parsed, min), max);
}

export const MAX_CONCURRENT_RANGE: [number, number] = [1, 10];
export const POOL_FRACTION_RANGE: [number, number] = [0.5, 0.98];

// The Metal pool slider shown as a whole percentage.
export function poolPercent(fraction: number): string {
  return `${Math.round(fraction * 100)}%`;
}

// The built-in mirrors' locations by the core's code, as texts in the page's
// language. A location without a known code is shown as the core's text.
const MIRROR_LOCATIONS: Record<string, string> = {
  official: 'settings.download.locationOfficial',
  china: 'settings.download.locationChina',
  china_modelscope: 'settings.download.locationModelScope',
};

// A mirror row of `get_mirrors` as the select shows it: "name (location)".
export function mirrorLabel(row: { name: string; location?: string; location_code?: string }, t: (key: string) => string): string {
  const code = row.location_code;
  const key = code !== undefined && Object.hasOwn(MIRROR_LOCATIONS, code) ? MIRROR_LOCATIONS[code] : null;
  if (key) return `${row.name} (${t(key)})`;
  return row.location ? `${row.name} (${row.location})` : row.name;
}
