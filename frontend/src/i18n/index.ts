// Localisation: per-page dictionaries in two languages, the current language
// (kept in the settings document's `ui.locale`), and date formatting.
//
// Dictionaries are the files locales/<lang>/<prefix>.ts, each a default export
// of dotted keys to texts; a new file joins without an edit here.

import { useSyncExternalStore } from 'react';

import { type Locale, readStoredSettings, writeStoredSettings } from '../settings/document';

export type { Locale } from '../settings/document';
export type Dictionary = Record<string, string>;
export type Params = Record<string, string | number | boolean | null | undefined>;

export const LOCALES: readonly Locale[] = ['zh-CN', 'en'];
export const DEFAULT_LOCALE: Locale = 'zh-CN';

const modules = import.meta.glob<{ default: Dictionary }>('./locales/*/*.ts', { eager: true });

// Each language's tables in file order.
export function tablesByLocale(files: Record<string, { default: Dictionary }>): Record<Locale, Dictionary[]> {
  const tables: Record<Locale, Dictionary[]> = { 'zh-CN': [], en: [] };
  for (const path of Object.keys(files).sort()) {
    const lang = path.split('/').at(-2);
    if (lang === 'zh-CN' || lang === 'en') tables[lang].push(files[path].default);
  }
  return tables;
}

export const dictionaries = tablesByLocale(modules);

// The text of `key`: the current language's tables in order, then Chinese's,
// else the key itself; every "{name}" replaced by its parameter.
export function translate(
  tables: Record<Locale, Dictionary[]>,
  locale: Locale,
  key: string,
  params?: Params,
): string {
  const order = locale === DEFAULT_LOCALE ? [tables[locale]] : [tables[locale], tables[DEFAULT_LOCALE]];
  let text = key;
  search: for (const group of order) {
    for (const table of group) {
      if (Object.hasOwn(table, key)) {
        text = table[key];
        break search;
      }
    }
  }
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}

// "en" selects English; anything else Chinese.
export function localeOf(value: unknown): Locale {
  return value === 'en' ? 'en' : 'zh-CN';
}

function storedLocale(): Locale {
  const ui = readStoredSettings()?.ui;
  return localeOf(typeof ui === 'object' && ui !== null ? (ui as Record<string, unknown>).locale : undefined);
}

let current: Locale = storedLocale();
const listeners = new Set<() => void>();

function applyLang(locale: Locale): void {
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
}
applyLang(current);

export function getLocale(): Locale {
  return current;
}

export function t(key: string, params?: Params): string {
  return translate(dictionaries, current, key, params);
}

// Switches the language at once: the stored document's `ui.locale` (other keys
// kept; the core hears of it at the next save), the page's `lang` and every
// component using the hook.
export function setLocale(locale: Locale): void {
  const doc = readStoredSettings() ?? {};
  const ui = typeof doc.ui === 'object' && doc.ui !== null ? doc.ui : {};
  writeStoredSettings({ ...doc, ui: { ...ui, locale } });
  applyLang(locale);
  if (locale === current) return;
  current = locale;
  for (const listener of [...listeners]) listener();
}

// Whether the page's own copy of the settings document names a language.
export function hasStoredLocale(): boolean {
  const ui = readStoredSettings()?.ui;
  return typeof ui === 'object' && ui !== null && typeof (ui as Record<string, unknown>).locale === 'string';
}

// Shows the page in a language taken from elsewhere (the core's settings
// document) without writing the page's copy: only the user's choice is kept.
export function adoptLocale(locale: Locale): void {
  applyLang(locale);
  if (locale === current) return;
  current = locale;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function dateLocale(locale: Locale = current): string {
  return locale === 'en' ? 'en-US' : 'zh-CN';
}

// A local date and time (milliseconds since the epoch) in the UI language.
export function formatDateTime(ms: number, locale: Locale = current): string {
  return new Date(ms).toLocaleString(dateLocale(locale));
}

export function useI18n(): { t: typeof t; locale: Locale; setLocale: typeof setLocale } {
  const locale = useSyncExternalStore(subscribe, getLocale, getLocale);
  return { t, locale, setLocale };
}
