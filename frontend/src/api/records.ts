// The core's records as the pages see them: rebuilt from the core's JSON with
// defaults filled in, so a page never meets a missing field. Members a record
// names nothing about are kept as they came.

import { isRecord } from './json';

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function optText(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export type ModelCapability = 'text_only' | 'vision_chat' | 'vision_realtime';
const CAPABILITIES: readonly string[] = ['text_only', 'vision_chat', 'vision_realtime'];

export interface Model {
  id: string;
  name: string;
  description: string;
  author: string;
  parameters: string;
  architecture: string;
  download_url: string;
  size_bytes: number;
  max_context_length: number;
  quantization_formats: string[];
  tags: string[];
  hf_repo?: string;
  local_path?: string;
  file_validation_error?: string;
  // The stable name of the reason ("download_unfinished", "model_files_invalid").
  file_validation_code?: string;
  file_valid: boolean;
  capability?: ModelCapability;
  [key: string]: unknown;
}

export function normalizeModel(raw: unknown): Model {
  const r = isRecord(raw) ? raw : {};
  const model: Model = {
    ...r,
    id: text(r.id),
    name: text(r.name),
    description: text(r.description),
    author: text(r.author),
    parameters: text(r.parameters),
    architecture: text(r.architecture),
    download_url: text(r.download_url),
    size_bytes: num(r.size_bytes),
    max_context_length: num(r.max_context_length),
    quantization_formats: list<string>(r.quantization_formats),
    tags: list<string>(r.tags),
    hf_repo: optText(r.hf_repo),
    local_path: optText(r.local_path),
    file_validation_error: optText(r.file_validation_error),
    file_validation_code: optText(r.file_validation_code),
    file_valid: typeof r.file_valid === 'boolean' ? r.file_valid : true,
    capability:
      typeof r.capability === 'string' && CAPABILITIES.includes(r.capability)
        ? (r.capability as ModelCapability)
        : undefined,
  };
  for (const key of ['hf_repo', 'local_path', 'file_validation_error', 'file_validation_code', 'capability'] as const) {
    if (model[key] === undefined) delete model[key];
  }
  return model;
}

export function normalizeModels(raw: unknown): Model[] {
  return list(raw).map(normalizeModel);
}

export type DownloadStatus = 'Pending' | 'Downloading' | 'Paused' | 'Completed' | 'Failed' | 'Cancelled';

export interface DownloadTask {
  id: string;
  model_id: string;
  model_name: string;
  url: string;
  mirror: string;
  save_path: string;
  total_bytes: number;
  downloaded_bytes: number;
  status: DownloadStatus | string;
  progress: number;
  speed_bps: number;
  error?: string;
  created_at: number;
  started_at?: number;
  completed_at?: number;
  [key: string]: unknown;
}

export function normalizeDownloadTask(raw: unknown): DownloadTask {
  const r = isRecord(raw) ? raw : {};
  const total = num(r.total_bytes);
  const downloaded = num(r.downloaded_bytes);
  const task: DownloadTask = {
    ...r,
    id: text(r.id),
    model_id: text(r.model_id),
    model_name: text(r.model_name),
    url: text(r.url),
    mirror: optText(r.mirror) || 'hf-mirror',
    save_path: optText(r.save_path) || optText(r.local_path) || '',
    total_bytes: total,
    downloaded_bytes: downloaded,
    status: optText(r.status) || 'Pending',
    progress: total > 0 ? Math.floor((downloaded / total) * 100) : num(r.progress),
    speed_bps:
      typeof r.speed_bps === 'number' ? num(r.speed_bps) : num(r.speed_bytes_per_sec),
    created_at: num(r.created_at),
  };
  const error = optText(r.error_message) ?? optText(r.error);
  if (error !== undefined) task.error = error;
  else delete task.error;
  for (const key of ['started_at', 'completed_at'] as const) {
    if (typeof r[key] === 'number') task[key] = r[key] as number;
    else delete task[key];
  }
  return task;
}

export function normalizeDownloadTasks(raw: unknown): DownloadTask[] {
  return list(raw).map(normalizeDownloadTask);
}

export interface ChatSessionSummary {
  id: string;
  modelId: string;
  title: string | null;
  createdAt: number;
  updatedAt: number;
  messageCount: number;
}

export function normalizeChatSessions(raw: unknown): ChatSessionSummary[] {
  return list(raw).map((item) => {
    const r = isRecord(item) ? item : {};
    return {
      id: text(r.id),
      modelId: text(r.modelId),
      title: typeof r.title === 'string' ? r.title : null,
      createdAt: num(r.createdAt),
      updatedAt: num(r.updatedAt),
      messageCount: num(r.messageCount),
    };
  });
}

export interface BatchStats {
  total_requests: number;
  successful_requests: number;
  failed_requests: number;
  throughput_tokens_per_sec: number;
  avg_latency_ms: number;
  [key: string]: unknown;
}

export function normalizeBatchStats(raw: unknown): BatchStats {
  const r = isRecord(raw) ? raw : {};
  return {
    ...r,
    total_requests: num(r.total_requests),
    successful_requests: num(r.successful_requests),
    failed_requests: num(r.failed_requests),
    throughput_tokens_per_sec: num(r.throughput_tokens_per_sec),
    avg_latency_ms:
      typeof r.avg_latency_ms === 'number' ? num(r.avg_latency_ms) : num(r.total_duration_ms),
  };
}

export interface BatchResult {
  responses: unknown[];
  stats: BatchStats;
}

export function normalizeBatchResult(raw: unknown): BatchResult {
  const r = isRecord(raw) ? raw : {};
  return { responses: list(r.responses), stats: normalizeBatchStats(r.stats) };
}

export interface RankedCatalogModel {
  rank: number;
  model: Model;
  fit_tier: string;
  est_ram_mb: number;
  rationale_zh: string;
}

export interface SmartRecommendations {
  memory_total_mb: number;
  memory_available_mb: number;
  headroom_budget_mb: number;
  recommended_download_quantization: string;
  fp4_note_zh: string;
  best_catalog_model: Model | null;
  best_local_model: Model | null;
  ranked_catalog: RankedCatalogModel[];
}

export function normalizeSmartRecommendations(raw: unknown): SmartRecommendations {
  const r = isRecord(raw) ? raw : {};
  const modelOrNull = (value: unknown) => (isRecord(value) ? normalizeModel(value) : null);
  return {
    memory_total_mb: num(r.memory_total_mb),
    memory_available_mb: num(r.memory_available_mb),
    headroom_budget_mb: num(r.headroom_budget_mb),
    recommended_download_quantization: optText(r.recommended_download_quantization) || 'q4_k_m',
    fp4_note_zh: text(r.fp4_note_zh),
    best_catalog_model: modelOrNull(r.best_catalog_model),
    best_local_model: modelOrNull(r.best_local_model),
    ranked_catalog: list(r.ranked_catalog).map((item) => {
      const e = isRecord(item) ? item : {};
      return {
        rank: num(e.rank),
        model: normalizeModel(e.model),
        fit_tier: text(e.fit_tier),
        est_ram_mb: num(e.est_ram_mb),
        rationale_zh: text(e.rationale_zh),
      };
    }),
  };
}

export interface CacheStats {
  stats: unknown[];
  [key: string]: unknown;
}

export function normalizeCacheStats(raw: unknown): CacheStats {
  if (Array.isArray(raw)) return { stats: raw };
  if (isRecord(raw) && 'stats' in raw) return raw as CacheStats;
  return { stats: [] };
}
