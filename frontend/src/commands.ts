// The commands this page calls.

import { invoke } from './bridge';

export const PRODUCT_NAME = 'Norvix';
// Shown when the window cannot tell its version.
export const FALLBACK_VERSION = '1.0.6';

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export function greet(name: string): Promise<string> {
  return invoke<string>('greet', { name });
}

// A command's error value as one line: a text as it is, an application error
// object ({"NotFound": "…"}) as its message.
export function describeError(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason === 'object') {
    const texts = Object.values(reason).filter((v): v is string => typeof v === 'string');
    if (texts.length > 0) return texts[0];
  }
  return JSON.stringify(reason) ?? String(reason);
}
