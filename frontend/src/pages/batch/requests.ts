// The batch page's request queue: adding, checking and sending requests,
// and folding the core's answer back into the queue.

export type BatchStatus = 'pending' | 'processing' | 'completed' | 'failed';

export interface BatchRequest {
  id: string;
  prompt: string;
  max_tokens: number;
  temperature: number;
  model_id: string;
  status: BatchStatus;
  response?: string;
  error?: string;
}

export interface BatchAnswerItem {
  request_id?: unknown;
  text?: unknown;
  success?: unknown;
  error?: unknown;
}

export const DEFAULT_MAX_TOKENS = 256;
export const DEFAULT_TEMPERATURE = 0.7;
export const SAMPLE_COUNT = 3;
/** Dictionary keys of the five sample prompts; "加载示例" uses the first three. */
export const SAMPLE_PROMPT_KEYS = ['batch.sample.1', 'batch.sample.2', 'batch.sample.3', 'batch.sample.4', 'batch.sample.5'] as const;

/** Output tokens 1 … 4096; anything unreadable is the default. */
export function clampMaxTokens(value: number): number {
  return Number.isFinite(value) ? Math.min(4096, Math.max(1, Math.round(value))) : DEFAULT_MAX_TOKENS;
}

/** Temperature 0 … 2 in steps of 0.1. */
export function clampTemperature(value: number): number {
  return Number.isFinite(value) ? Math.min(20, Math.max(0, Math.round(value * 10))) / 10 : DEFAULT_TEMPERATURE;
}

/** "req_" + Unix ms + "_" + a suffix: random base-36 for typed prompts, the index for samples. */
export function requestId(nowMs: number, suffix: string | number = Math.random().toString(36).slice(2, 10)): string {
  return `req_${nowMs}_${suffix}`;
}

export interface RequestSettings {
  maxTokens: number;
  temperature: number;
  modelId: string;
}

function pending(id: string, prompt: string, settings: RequestSettings): BatchRequest {
  return {
    id,
    prompt,
    max_tokens: clampMaxTokens(settings.maxTokens),
    temperature: clampTemperature(settings.temperature),
    model_id: settings.modelId,
    status: 'pending',
  };
}

/** A typed prompt as a new request, or the refusal key when it is blank. */
export function newRequest(prompt: string, settings: RequestSettings, nowMs: number): BatchRequest | { refusal: string } {
  if (prompt.trim() === '') return { refusal: 'batch.needPrompt' };
  return pending(requestId(nowMs), prompt, settings);
}

/** The first three sample prompts with the current settings. */
export function sampleRequests(samples: readonly string[], settings: RequestSettings, nowMs: number): BatchRequest[] {
  return samples.slice(0, SAMPLE_COUNT).map((prompt, index) => pending(requestId(nowMs, index), prompt, settings));
}

/** Why a run cannot start, or null. */
export function runRefusal(requests: readonly BatchRequest[], chatModelId: string | null | undefined): string | null {
  if (requests.length === 0) return 'batch.needRequests';
  if (!chatModelId) return 'batch.needModel';
  return null;
}

/** The queue as sent: every request marked processing, and the command's list. */
export function startRun(requests: readonly BatchRequest[]): {
  queue: BatchRequest[];
  payload: Pick<BatchRequest, 'id' | 'prompt' | 'max_tokens' | 'temperature' | 'model_id'>[];
} {
  return {
    queue: requests.map((r) => ({ ...r, status: 'processing' })),
    payload: requests.map(({ id, prompt, max_tokens, temperature, model_id }) => ({ id, prompt, max_tokens, temperature, model_id })),
  };
}

/**
 * Each answer item, matched by `request_id`, completes or fails its request;
 * a request the answer does not mention stays as it is ("processing").
 */
export function applyBatchAnswer(queue: readonly BatchRequest[], items: readonly BatchAnswerItem[]): BatchRequest[] {
  const byId = new Map<string, BatchAnswerItem>();
  for (const item of items) if (typeof item.request_id === 'string') byId.set(item.request_id, item);
  return queue.map((request) => {
    const item = byId.get(request.id);
    if (!item) return request;
    const done: BatchRequest = {
      ...request,
      status: item.success === true ? 'completed' : 'failed',
      response: typeof item.text === 'string' ? item.text : '',
    };
    if (typeof item.error === 'string') done.error = item.error;
    else delete done.error;
    return done;
  });
}

/** "批处理完成: {ok}/{total}" for a finished run. */
export function runSummary(items: readonly BatchAnswerItem[], total: number): { key: string; params: { ok: number; total: number } } {
  return { key: 'batch.done', params: { ok: items.filter((i) => i.success === true).length, total } };
}

export interface BatchStatsFigures {
  total_requests?: number | null;
  successful_requests?: number | null;
  failed_requests?: number | null;
  avg_latency_ms?: number | null;
  throughput_tokens_per_sec?: number | null;
}

/** The statistics as whole numbers, in the order the page shows them. */
export function statsFigures(stats: BatchStatsFigures): { total: number; ok: number; failed: number; latencyMs: number; tokensPerSec: number } {
  const whole = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : 0);
  return {
    total: whole(stats.total_requests),
    ok: whole(stats.successful_requests),
    failed: whole(stats.failed_requests),
    latencyMs: whole(stats.avg_latency_ms),
    tokensPerSec: whole(stats.throughput_tokens_per_sec),
  };
}
