// The chat parameter panel as stored in the browser: each value is clamped
// into its range, and a value that cannot be read falls back to its default.

export const CHAT_PARAMS_KEY = 'norvix-chat-params-v1';

export interface ChatParams {
  maxTokens: number;
  temperature: number;
  topP: number;
  frequencyPenalty: number;
  presencePenalty: number;
  seed: string;
  stopSequence: string;
}

export const DEFAULT_CHAT_PARAMS: ChatParams = {
  maxTokens: 1024,
  temperature: 0.8,
  topP: 0.95,
  frequencyPenalty: 0,
  presencePenalty: 0,
  seed: '',
  stopSequence: '',
};

const RANGES = {
  maxTokens: [64, 8192],
  temperature: [0, 2],
  topP: [0, 1],
  frequencyPenalty: [-2, 2],
  presencePenalty: [-2, 2],
} as const;

const MAX_TOKENS_STEP = 64;

function readNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

function clamp(value: number, [low, high]: readonly [number, number]): number {
  return Math.min(high, Math.max(low, value));
}

// The output-token limit as the panel edits it: a multiple of 64 in range.
export function roundMaxTokens(value: number): number {
  return clamp(Math.round(value / MAX_TOKENS_STEP) * MAX_TOKENS_STEP, RANGES.maxTokens);
}

export function readChatParams(raw: string | null): ChatParams {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = raw === null ? null : JSON.parse(raw);
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    // An unreadable document leaves every field at its default.
  }
  const params: ChatParams = { ...DEFAULT_CHAT_PARAMS };
  for (const field of Object.keys(RANGES) as Array<keyof typeof RANGES>) {
    const n = readNumber(stored[field]);
    if (n !== null) params[field] = field === 'maxTokens' ? roundMaxTokens(n) : clamp(n, RANGES[field]);
  }
  if (typeof stored.seed === 'string') params.seed = stored.seed;
  if (typeof stored.stopSequence === 'string') params.stopSequence = stored.stopSequence;
  return params;
}
