// The message of a load's success as the window shows it, in the window's
// language whatever language the load was asked in: a verified load names the
// test inference's time, an id already loaded says so, and anything else is
// the core's text (its Chinese form read in English words where known).

import { coreText } from '../api/coreText';
import { isRecord } from '../api/json';

type Translate = (key: string, params?: Record<string, string | number>) => string;

// The test inference's time as the core words it: whole milliseconds under a
// second, else seconds with one decimal.
export function verifyDurationText(ms: number): string {
  const value = Number.isFinite(ms) && ms >= 0 ? ms : 0;
  if (value < 1000) return `${Math.max(1, Math.round(value))} ms`;
  return `${(value / 1000).toFixed(1)}s`;
}

export function loadedMessage(data: unknown, t: Translate, locale: string): string | undefined {
  if (!isRecord(data)) return typeof data === 'string' && data !== '' ? coreText(data, locale) : undefined;
  if (data.verify_skipped === true && typeof data.model_id === 'string') return t('app.toast.alreadyLoaded', { id: data.model_id });
  if (data.verified === true && typeof data.verify_latency_ms === 'number') {
    const text = t('app.toast.loadedVerified', { took: verifyDurationText(data.verify_latency_ms) });
    const details = typeof data.details === 'string' && data.details !== '' ? coreText(data.details, locale) : '';
    return details === '' ? text : `${text}${locale === 'en' ? ' ' : ''}${details}`;
  }
  return typeof data.message === 'string' && data.message !== '' ? coreText(data.message, locale) : undefined;
}
