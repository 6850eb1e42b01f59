// Rules of the preheat page: status labels, strategies and the memory lines.

export const STRATEGIES = ['predictive', 'frequency', 'custom'] as const;
export type Strategy = (typeof STRATEGIES)[number];
export const DEFAULT_STRATEGY: Strategy = 'predictive';

export interface PreheatStatus {
  status?: string | null;
  strategy?: string | null;
  reserve_target_mb?: number | null;
  reserve_allocated_mb?: number | null;
  reserve_error?: string | null;
  reserve_error_code?: string | null;
  metal_pool_fraction?: number | null;
}

const STATUS_KEYS = new Map([
  ['completed', 'preheat.status.completed'],
  ['preheating', 'preheat.status.preheating'],
  ['failed', 'preheat.status.failed'],
]);

/** "已完成", "预热中", "失败", anything else "空闲". */
export function statusKey(status: string | null | undefined): string {
  return STATUS_KEYS.get(status ?? '') ?? 'preheat.status.idle';
}

/** The strategy a status selects on the page; an unknown one keeps the current choice. */
export function selectedStrategy(status: PreheatStatus, current: Strategy): Strategy {
  return (STRATEGIES as readonly string[]).includes(status.strategy ?? '') ? (status.strategy as Strategy) : current;
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** The pool fraction as a whole percentage for the note, null when not a number. */
export function poolPercent(fraction: unknown): number | null {
  return isNumber(fraction) ? Math.round(fraction * 100) : null;
}

/** The effective pool fraction in percent with one decimal. */
export function effectivePoolText(fraction: unknown): string | null {
  return isNumber(fraction) ? `${(fraction * 100).toFixed(1)}%` : null;
}

// The code of the worker's reason when MLX runs on the CPU, which has no
// wired memory: the page says it in its own language instead.
export const CPU_RESERVE_CODE = 'cpu_no_wired_memory';

export interface ReserveLine {
  label: string;
  key: string;
  params: { alloc: number; target: number };
  error: string | null;
}

/** "Metal 预占: {alloc} / {target} MB" (with the reserve error in brackets), only when a target is reported. */
export function reserveLine(status: PreheatStatus): ReserveLine | null {
  if (!isNumber(status.reserve_target_mb)) return null;
  const error = typeof status.reserve_error === 'string' && status.reserve_error.trim() !== '' ? status.reserve_error : null;
  const params = { alloc: isNumber(status.reserve_allocated_mb) ? status.reserve_allocated_mb : 0, target: status.reserve_target_mb };
  if (status.reserve_error_code === CPU_RESERVE_CODE) return { label: 'preheat.reserveLabelCpu', key: 'preheat.reserveLineCpu', params, error: null };
  return { label: 'preheat.reserveLabel', key: 'preheat.reserveLine', params, error };
}

// A preheat that gave up waiting for a worker busy with other requests: the
// core's "worker_busy|…" text (in a status's last error after its category)
// names the seconds waited in both languages; the page says it in its own.
const WORKER_BUSY = /(?:^|:\s*)worker_busy\|\D*(\d+)/;

type Translate = (key: string, params?: Record<string, string>) => string;

/** The text shown for a preheat failure: a busy worker in the UI's language, anything else as it came. */
export function preheatErrorText(text: string, t: Translate): string {
  const busy = WORKER_BUSY.exec(text);
  return busy ? t('preheat.workerBusy', { secs: busy[1] }) : text;
}

// The core's answer when the model was unloaded while its preheat ran
// (`Cancelled`, in Chinese only): the user stopped it, as an unload stops a load.
const UNLOADED_DURING_PREHEAT = '模型在预热完成前已被卸载，未预热。';

/** Whether a preheat ended because its model was unloaded meanwhile (no failure). */
export function isUnloadedDuringPreheat(text: string | null | undefined): boolean {
  return !!text && text.trim() === UNLOADED_DURING_PREHEAT;
}

export interface PreheatNotice {
  kind: 'success' | 'info' | 'error';
  title: string;
  message?: string;
}

/** What the page tells once a run has answered: done, stopped by an unload, or the failure. */
export function preheatNotice(success: boolean, failure: string, modelId: string, t: Translate): PreheatNotice {
  if (success) return { kind: 'success', title: t('preheat.done') };
  if (isUnloadedDuringPreheat(failure)) return { kind: 'info', title: t('preheat.stopped'), message: t('preheat.stoppedDetail', { name: modelId }) };
  return { kind: 'error', title: preheatErrorText(failure, t) || t('preheat.failed') };
}

/** "开始预热" needs a chat model. */
export function preheatRefusal(chatModelId: string | null | undefined): string | null {
  return chatModelId ? null : 'preheat.needModel';
}
