// The user's UI preferences as one JSON document: its shape, defaults and merge
// rules, the browser copy, and the preferred mirror that hub and download
// requests carry. Every browser-storage key of the page is named here.

import { isRecord } from '../api/json';

export const STORAGE_KEYS = {
  settings: 'vesmar-settings',
  theme: 'norvix-theme',
  chatSystemPrompt: 'norvix-chat-system-prompt',
  chatSessionId: 'norvix-chat-session-id',
  chatThinkingMode: 'norvix-chat-thinking-mode',
  chatParams: 'norvix-chat-params-v1',
  hwAutofill: 'vesmar-mlx-ipc-hw-autofill-v1',
} as const;

export type Locale = 'zh-CN' | 'en';

export interface MlxIpcPrefs {
  kvBits: number;
  kvGroupSize: number;
  quantizedKvStart: number;
}

export interface AppUiSettings {
  ui: { locale: string; [key: string]: unknown };
  model: {
    default_temperature: number;
    default_top_p: number;
    default_max_tokens: number;
    context_length: number;
    [key: string]: unknown;
  };
  api: { port: number; host: string; cors_enabled: boolean; [key: string]: unknown };
  cache: { l1_size_mb: number; l2_size_mb: number; l3_enabled: boolean; [key: string]: unknown };
  download: { max_concurrent: number; download_dir: string; preferred_mirror: string; [key: string]: unknown };
  mlxIpc: MlxIpcPrefs;
  mlxMetalMemoryPoolFraction: number;
  mlxResidentWorker: boolean;
  preheatEnabled: boolean;
  // Keys this page does not know are kept as they came.
  [key: string]: unknown;
}

export const DEFAULT_MLX_IPC: Readonly<MlxIpcPrefs> = { kvBits: 4, kvGroupSize: 64, quantizedKvStart: 0 };

export const DEFAULT_SETTINGS: Readonly<AppUiSettings> = {
  ui: { locale: 'zh-CN' },
  model: { default_temperature: 0.7, default_top_p: 0.9, default_max_tokens: 2048, context_length: 4096 },
  api: { port: 8080, host: '127.0.0.1', cors_enabled: true },
  cache: { l1_size_mb: 100, l2_size_mb: 500, l3_enabled: true },
  download: { max_concurrent: 3, download_dir: '~/Models', preferred_mirror: 'HF-Mirror' },
  mlxIpc: { ...DEFAULT_MLX_IPC },
  mlxMetalMemoryPoolFraction: 0.9,
  mlxResidentWorker: true,
  preheatEnabled: true,
};

// A number, or a non-blank text that reads as one; undefined for anything else.
export function finiteNumber(value: unknown): number | undefined {
  let n: number;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value.trim());
  else return undefined;
  return Number.isFinite(n) ? n : undefined;
}

// The three KV-cache values of `raw` (a document's `mlxIpc`, a core answer),
// each falling back to its default when it does not read as a finite number.
export function mergeMlxIpc(raw: unknown): MlxIpcPrefs {
  const source = isRecord(raw) ? raw : {};
  return {
    kvBits: finiteNumber(source.kvBits) ?? DEFAULT_MLX_IPC.kvBits,
    kvGroupSize: finiteNumber(source.kvGroupSize) ?? DEFAULT_MLX_IPC.kvGroupSize,
    quantizedKvStart: finiteNumber(source.quantizedKvStart) ?? DEFAULT_MLX_IPC.quantizedKvStart,
  };
}

function overlay<T extends object>(defaults: T, raw: unknown): T {
  return isRecord(raw) ? { ...defaults, ...raw } : { ...defaults };
}

// The form built from a stored document: defaults filled in, the document's
// own keys kept. Anything that is not an object gives the defaults.
export function mergeSettings(doc: unknown): AppUiSettings {
  const source = isRecord(doc) ? doc : {};
  return {
    ...DEFAULT_SETTINGS,
    ...source,
    ui: overlay(DEFAULT_SETTINGS.ui, source.ui),
    model: overlay(DEFAULT_SETTINGS.model, source.model),
    api: overlay(DEFAULT_SETTINGS.api, source.api),
    cache: overlay(DEFAULT_SETTINGS.cache, source.cache),
    download: overlay(DEFAULT_SETTINGS.download, source.download),
    mlxIpc: mergeMlxIpc(source.mlxIpc),
    mlxMetalMemoryPoolFraction:
      typeof source.mlxMetalMemoryPoolFraction === 'number'
        ? source.mlxMetalMemoryPoolFraction
        : DEFAULT_SETTINGS.mlxMetalMemoryPoolFraction,
    mlxResidentWorker:
      typeof source.mlxResidentWorker === 'boolean' ? source.mlxResidentWorker : DEFAULT_SETTINGS.mlxResidentWorker,
    preheatEnabled:
      typeof source.preheatEnabled === 'boolean' ? source.preheatEnabled : DEFAULT_SETTINGS.preheatEnabled,
  };
}

export const CONTEXT_LENGTH_MIN = 512;
export const CONTEXT_LENGTH_MAX = 8192;

// The context-length field: an empty or unreadable entry counts as the
// maximum; anything else is rounded and kept within 512 … 8192.
export function clampContextLength(value: unknown): number {
  const n = finiteNumber(value);
  if (n === undefined) return CONTEXT_LENGTH_MAX;
  return Math.min(CONTEXT_LENGTH_MAX, Math.max(CONTEXT_LENGTH_MIN, Math.round(n)));
}

export const OFFICIAL_HUB_MIRROR = 'huggingface.co';
export const DEFAULT_MIRROR = 'HF-Mirror';
export const KNOWN_MIRRORS: readonly string[] = [OFFICIAL_HUB_MIRROR, DEFAULT_MIRROR, 'ModelScope'];

// A stored mirror name as one of the three the page knows; blank, the legacy
// "Tsinghua" and unknown names become the default mirror.
export function normalizeMirror(value: unknown): string {
  const name = typeof value === 'string' ? value.trim() : '';
  return KNOWN_MIRRORS.includes(name) ? name : DEFAULT_MIRROR;
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

export function readStorage(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // storage full or refused: the value lives only in memory
  }
}

// The browser copy of the document as it was stored (not merged); null when
// there is none or it is not a JSON object.
export function readStoredSettings(): Record<string, unknown> | null {
  const text = readStorage(STORAGE_KEYS.settings);
  if (text === null) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return isRecord(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

// Stores the document and answers the JSON text written.
export function writeStoredSettings(doc: object): string {
  const text = JSON.stringify(doc);
  writeStorage(STORAGE_KEYS.settings, text);
  return text;
}

// The `preferredMirror` hub and download commands carry: the stored document's
// normalised preferred mirror, or null without a document or a non-blank value.
export function preferredMirrorForRequests(): string | null {
  const download = readStoredSettings()?.download;
  const value = isRecord(download) ? download.preferred_mirror : undefined;
  if (typeof value !== 'string' || value.trim() === '') return null;
  return normalizeMirror(value);
}
