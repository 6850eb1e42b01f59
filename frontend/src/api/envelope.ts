// The result every client operation answers, and the one way a failure of any
// kind becomes the text a page shows.

import { isRecord } from './json';

export type Envelope<T = unknown> = { success: boolean; data?: T; error?: string };

// The variant names of the core's application error; an object carrying one of
// them with a text value is that error.
const APP_ERROR_VARIANTS = new Set([
  'Model',
  'Config',
  'Inference',
  'Cache',
  'Io',
  'Network',
  'InvalidArgument',
  'NotFound',
  'Internal',
  'InternalError',
  'IoError',
  'ValidationError',
  'Timeout',
  'Cancelled',
]);

// The message of an application error object: the first of its keys (in their
// own order) that names a variant and holds a text.
function appErrorMessage(value: Record<string, unknown>): string | undefined {
  for (const [key, text] of Object.entries(value)) {
    if (APP_ERROR_VARIANTS.has(key) && typeof text === 'string') return text;
  }
  return undefined;
}

export const UNKNOWN_ERROR = '未知错误';

export function errorText(reason: unknown): string {
  if (reason === undefined || reason === null || reason === '') return '';
  if (typeof reason === 'string') {
    const text = reason.trim();
    if (text.startsWith('{')) {
      try {
        const parsed: unknown = JSON.parse(text);
        const message = isRecord(parsed) ? appErrorMessage(parsed) : undefined;
        if (message !== undefined) return message;
      } catch {
        // not JSON: shown as it came
      }
    }
    return text;
  }
  if (reason instanceof Error) return reason.message || 'Error';
  if (typeof reason === 'object') {
    if (isRecord(reason)) {
      const message = appErrorMessage(reason);
      if (message !== undefined) return message;
      const field = ['message', 'error', 'msg'].find((key) => reason[key] !== undefined);
      const value = field === undefined ? undefined : reason[field];
      if (typeof value === 'string') return value;
      if (Array.isArray(value)) return value.map(errorText).join('; ');
    }
    try {
      const json = JSON.stringify(reason);
      if (typeof json === 'string') return json;
    } catch {
      // cyclic or holding a big integer
    }
    return UNKNOWN_ERROR;
  }
  return String(reason);
}

// A command's raw answer as an envelope. An object with a boolean `success` is
// an envelope the core built itself; anything else is the command's value.
export function toEnvelope<T = unknown>(raw: unknown): Envelope<T> {
  if (!isRecord(raw) || typeof raw.success !== 'boolean') return { success: true, data: raw as T };
  if (raw.success && raw.data === undefined && typeof raw.message === 'string') {
    return { success: true, data: raw.message as T };
  }
  const envelope: Envelope<T> = { success: raw.success };
  if (raw.data !== undefined) envelope.data = raw.data as T;
  let error: unknown;
  if (raw.error !== undefined && raw.error !== null) error = raw.error;
  else if (!raw.success && typeof raw.message === 'string') error = raw.message;
  if (error !== undefined) envelope.error = errorText(error);
  return envelope;
}

// The envelope of a call that threw (the core's error, a refused call, or no
// bridge at all).
export function failure<T = unknown>(reason: unknown): Envelope<T> {
  return { success: false, error: errorText(reason) };
}
