// The colour theme: the stored choice, the root element's class, and inside
// the desktop window the shell's application theme and background colours.

import { useSyncExternalStore } from 'react';

import { hasBridge, invoke } from '../bridge';
import { STORAGE_KEYS, readStorage, writeStorage } from '../settings/document';

export type ThemeChoice = 'light' | 'dark' | 'system';

export const THEME_STORAGE_KEY = STORAGE_KEYS.theme;

const LIGHT_BACKGROUND = [250, 250, 252, 255];
const DARK_BACKGROUND = [12, 14, 17, 255];
const DARK_QUERY = '(prefers-color-scheme: dark)';

// Anything but the three names (or nothing) is dark.
export function parseTheme(value: string | null | undefined): ThemeChoice {
  return value === 'light' || value === 'system' ? value : 'dark';
}

export function storedTheme(): ThemeChoice {
  return parseTheme(readStorage(THEME_STORAGE_KEY));
}

function systemIsDark(): boolean {
  return globalThis.matchMedia?.(DARK_QUERY).matches ?? true;
}

let current: ThemeChoice | null = null;
let sequence = 0;
const listeners = new Set<() => void>();

// Stores and applies `choice`. Each application is numbered: once a newer one
// has started, an older one sends none of its remaining shell calls. Shell
// failures are ignored; without a bridge the shell calls are skipped.
export async function applyTheme(choice: ThemeChoice): Promise<void> {
  const mine = ++sequence;
  writeStorage(THEME_STORAGE_KEY, choice);
  if (current !== choice) {
    current = choice;
    for (const listener of listeners) listener();
  }
  const dark = choice === 'dark' || (choice === 'system' && systemIsDark());
  const root = globalThis.document?.documentElement;
  root?.classList.toggle('light', choice === 'light');
  root?.classList.toggle('system', choice === 'system' && !dark);
  if (!hasBridge()) return;
  const color = dark ? DARK_BACKGROUND : LIGHT_BACKGROUND;
  const calls: Array<[string, Record<string, unknown>]> = [
    ['plugin:app|set_app_theme', { theme: choice === 'system' ? null : choice }],
    ['plugin:window|set_background_color', { color }],
    ['plugin:webview|set_webview_background_color', { color }],
  ];
  for (const [cmd, args] of calls) {
    if (mine !== sequence) return;
    try {
      await invoke(cmd, args);
    } catch {
      // A shell without this operation keeps its colours.
    }
  }
}

// Re-applies the theme whenever the system colour scheme changes while the
// choice is "system". Answers the function that stops watching.
export function watchSystemScheme(): () => void {
  const query = globalThis.matchMedia?.(DARK_QUERY);
  if (!query) return () => {};
  const onChange = () => {
    const choice = current ?? storedTheme();
    if (choice === 'system') void applyTheme(choice);
  };
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function snapshot(): ThemeChoice {
  return current ?? storedTheme();
}

// The current choice and the way to change it, shared by every component.
export function useTheme(): { theme: ThemeChoice; setTheme: (choice: ThemeChoice) => void } {
  const theme = useSyncExternalStore(subscribe, snapshot, snapshot);
  return { theme, setTheme: (choice) => void applyTheme(choice) };
}
