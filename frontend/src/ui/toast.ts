// Notifications: a module-level list shown by <Toaster/> at the top right.
// At most five at once (a sixth drops the oldest); they close after 5 s,
// errors after 8 s, unless the caller gives its own duration; a loading one
// stays until dismissed and cannot be closed by hand; hovering pauses the
// countdown. A text may be given as a function: it is read again at each
// render, so a toast shown before the language changed reads in the new one.

export type ToastKind = 'success' | 'error' | 'warning' | 'info' | 'loading';

export type ToastText = string | (() => string);

export interface ToastItem {
  id: number;
  kind: ToastKind;
  title: ToastText;
  message?: ToastText;
}

/** The text as the toast shows it now. */
export function toastText(text: ToastText): string {
  return typeof text === 'function' ? text() : text;
}

export const MAX_TOASTS = 5;
export const TOAST_MS = 5_000;
export const ERROR_TOAST_MS = 8_000;

interface Countdown {
  remaining: number;
  startedAt: number;
  timer: ReturnType<typeof setTimeout> | null;
}

let items: ToastItem[] = [];
let nextId = 1;
const countdowns = new Map<number, Countdown>();
const listeners = new Set<() => void>();

function changed(next: ToastItem[]) {
  items = next;
  for (const listener of listeners) listener();
}

function runCountdown(id: number, countdown: Countdown) {
  countdown.startedAt = Date.now();
  countdown.timer = setTimeout(() => remove(id), countdown.remaining);
}

function remove(id: number) {
  const countdown = countdowns.get(id);
  if (countdown?.timer) clearTimeout(countdown.timer);
  countdowns.delete(id);
  if (items.some((item) => item.id === id)) changed(items.filter((item) => item.id !== id));
}

function show(kind: ToastKind, title: ToastText, message?: ToastText, durationMs?: number): number {
  const id = nextId++;
  const item: ToastItem = message === undefined || message === '' ? { id, kind, title } : { id, kind, title, message };
  const next = [...items, item];
  const dropped = next.slice(0, Math.max(0, next.length - MAX_TOASTS));
  for (const old of dropped) {
    const countdown = countdowns.get(old.id);
    if (countdown?.timer) clearTimeout(countdown.timer);
    countdowns.delete(old.id);
  }
  if (kind !== 'loading') {
    const remaining = durationMs ?? (kind === 'error' ? ERROR_TOAST_MS : TOAST_MS);
    const countdown: Countdown = { remaining, startedAt: 0, timer: null };
    countdowns.set(id, countdown);
    runCountdown(id, countdown);
  }
  changed(next.slice(dropped.length));
  return id;
}

export const toast = {
  success: (title: ToastText, message?: ToastText, durationMs?: number) => show('success', title, message, durationMs),
  error: (title: ToastText, message?: ToastText, durationMs?: number) => show('error', title, message, durationMs),
  warning: (title: ToastText, message?: ToastText, durationMs?: number) => show('warning', title, message, durationMs),
  info: (title: ToastText, message?: ToastText, durationMs?: number) => show('info', title, message, durationMs),
  loading: (title: ToastText, message?: ToastText) => show('loading', title, message),
  // Removes any notification, a loading one included.
  dismiss: (id: number) => remove(id),
};

// Closing by hand: every kind but loading.
export function closeToast(id: number) {
  if (items.find((item) => item.id === id)?.kind !== 'loading') remove(id);
}

export function pauseToast(id: number) {
  const countdown = countdowns.get(id);
  if (!countdown?.timer) return;
  clearTimeout(countdown.timer);
  countdown.timer = null;
  countdown.remaining -= Date.now() - countdown.startedAt;
}

export function resumeToast(id: number) {
  const countdown = countdowns.get(id);
  if (countdown && !countdown.timer) runCountdown(id, countdown);
}

export function currentToasts(): ToastItem[] {
  return items;
}

export function subscribeToasts(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
