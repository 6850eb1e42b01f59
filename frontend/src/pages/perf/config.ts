// The load-test configuration sent to the core, built from the page's form,
// and the check that runs before an auto-tune.

export const MAX_PROMPT_CHARS = 8000;

export interface LoadForm {
  concurrency: number;
  totalRequests: number;
  warmup: number;
  maxTokens: number;
  userPrompt: string;
  modelPathOverride: string;
  useSuggestedPath: boolean;
  useStream: boolean;
  imagesText: string;
}

export interface SimulatedForm {
  ttftMs: number;
  perChunkMs: number;
  chunks: number;
  outputBytes: number;
}

export const DEFAULT_LOAD_FORM: LoadForm = {
  concurrency: 1,
  totalRequests: 12,
  warmup: 2,
  maxTokens: 64,
  userPrompt: '',
  modelPathOverride: '',
  useSuggestedPath: true,
  useStream: true,
  imagesText: '',
};

export const DEFAULT_SIMULATED: SimulatedForm = { ttftMs: 30, perChunkMs: 15, chunks: 4, outputBytes: 120 };

export interface LoadConfig {
  concurrency: number;
  totalRequests: number;
  warmup: number;
  maxTokens: number;
  userPrompt: string;
  modelPath: string | null;
  useStream: boolean;
  imageDataUrls: string[];
  generation: { temperature: null; topP: null; stop: null };
}

/** A whole number of at least `min`; an entry that is not a number takes the default. */
function atLeast(value: number, min: number, fallback: number): number {
  return Number.isFinite(value) ? Math.max(min, Math.trunc(value)) : fallback;
}

/**
 * `defaultPrompt` is "用一句话说明什么是机器学习。" in the current language;
 * `chatModelPath` the local path of the chat model, when there is one.
 */
export function buildLoadConfig(form: LoadForm, defaultPrompt: string, chatModelPath: string | null): LoadConfig {
  const prompt = form.userPrompt.trim() !== '' ? form.userPrompt : defaultPrompt;
  const override = form.modelPathOverride.trim();
  let modelPath: string | null = null;
  if (override !== '') modelPath = override;
  else if (form.useSuggestedPath && chatModelPath) modelPath = chatModelPath;
  return {
    concurrency: atLeast(form.concurrency, 1, DEFAULT_LOAD_FORM.concurrency),
    totalRequests: atLeast(form.totalRequests, 1, DEFAULT_LOAD_FORM.totalRequests),
    warmup: atLeast(form.warmup, 0, DEFAULT_LOAD_FORM.warmup),
    maxTokens: atLeast(form.maxTokens, 1, DEFAULT_LOAD_FORM.maxTokens),
    userPrompt: Array.from(prompt).slice(0, MAX_PROMPT_CHARS).join(''),
    modelPath,
    useStream: form.useStream,
    imageDataUrls: form.imagesText.split('\n').map((line) => line.trim()).filter((line) => line !== ''),
    generation: { temperature: null, topP: null, stop: null },
  };
}

export function buildSimulated(form: SimulatedForm): SimulatedForm {
  return {
    ttftMs: atLeast(form.ttftMs, 0, DEFAULT_SIMULATED.ttftMs),
    perChunkMs: atLeast(form.perChunkMs, 0, DEFAULT_SIMULATED.perChunkMs),
    chunks: atLeast(form.chunks, 0, DEFAULT_SIMULATED.chunks),
    outputBytes: atLeast(form.outputBytes, 0, DEFAULT_SIMULATED.outputBytes),
  };
}

/** Auto-tune needs a chat model and a model path; the refusal key otherwise. */
export function autoTuneRefusal(chatModelId: string | null, modelPath: string | null): string | null {
  return chatModelId && modelPath && modelPath.trim() !== '' ? null : 'perf.autoTuneNeedModel';
}
