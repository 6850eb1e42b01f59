import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  present: true,
  calls: [] as Array<{ cmd: string; args: unknown; finish: () => void; fail: () => void }>,
}));

vi.mock('../bridge', () => ({
  hasBridge: () => bridge.present,
  invoke: (cmd: string, args: unknown) =>
    new Promise<void>((resolve, reject) =>
      bridge.calls.push({ cmd, args, finish: resolve, fail: () => reject('not available') }),
    ),
}));

import { MemoryStorage } from '../settings/memoryStorage';
import { THEME_STORAGE_KEY, applyTheme, storedTheme, watchSystemScheme } from './theme';

let systemDark = true;
const schemeListeners = new Set<() => void>();

// The few page facilities the theme touches: storage, the root element's
// classes and the colour-scheme query.
const localStorage = new MemoryStorage();
const classes = new Set<string>();
const document = {
  documentElement: {
    classList: {
      add: (...names: string[]) => names.forEach((n) => classes.add(n)),
      contains: (name: string) => classes.has(name),
      toggle: (name: string, on: boolean) => void (on ? classes.add(name) : classes.delete(name)),
      [Symbol.iterator]: () => classes.values(),
    },
    set className(_: string) {
      classes.clear();
    },
  },
};
const window = globalThis as unknown as { matchMedia: unknown };
vi.stubGlobal('localStorage', localStorage);
vi.stubGlobal('document', document);

beforeEach(() => {
  bridge.present = true;
  bridge.calls = [];
  systemDark = true;
  schemeListeners.clear();
  localStorage.clear();
  document.documentElement.className = '';
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query.includes('dark') ? systemDark : false;
    },
    addEventListener: (_: string, fn: () => void) => schemeListeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => schemeListeners.delete(fn),
  }));
});


// Lets the pending shell call of the newest application answer, repeatedly.
async function finishAll() {
  for (let i = 0; i < 10; i++) {
    bridge.calls.forEach((c) => c.finish());
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  }
}

describe('stored theme', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['blue', 'dark'],
    [null, 'dark'],
  ])('stored %s reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(storedTheme()).toBe(expected);
  });
});

describe('applying a theme', () => {
  it.each([
    // choice, system dark, root classes, shell theme, background
    ['light', true, ['light'], 'light', [250, 250, 252, 255]],
    ['dark', false, [], 'dark', [12, 14, 17, 255]],
    ['system', false, ['system'], null, [250, 250, 252, 255]],
    ['system', true, [], null, [12, 14, 17, 255]],
  ] as const)('%s (system dark: %s)', async (choice, dark, classes, shellTheme, color) => {
    systemDark = dark;
    document.documentElement.classList.add('light', 'system');
    const done = applyTheme(choice);
    await finishAll();
    await done;
    expect([...document.documentElement.classList]).toEqual(classes);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe(choice);
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:app|set_app_theme', { theme: shellTheme }],
      ['plugin:window|set_background_color', { color }],
      ['plugin:webview|set_webview_background_color', { color }],
    ]);
  });

  it('a newer application abandons the remaining shell calls of an older one', async () => {
    const older = applyTheme('light');
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:app|set_app_theme']);
    const newer = applyTheme('dark');
    await finishAll();
    await Promise.all([older, newer]);
    expect(bridge.calls.map((c) => [c.cmd, (c.args as { theme?: string; color?: number[] }).theme ?? c.args])).toEqual([
      ['plugin:app|set_app_theme', 'light'],
      ['plugin:app|set_app_theme', 'dark'],
      ['plugin:window|set_background_color', { color: [12, 14, 17, 255] }],
      ['plugin:webview|set_webview_background_color', { color: [12, 14, 17, 255] }],
    ]);
    expect(document.documentElement.classList.contains('light')).toBe(false);
  });

  it('a failing shell call does not stop the rest', async () => {
    const done = applyTheme('light');
    bridge.calls[0].fail();
    await finishAll();
    await done;
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'plugin:app|set_app_theme',
      'plugin:window|set_background_color',
      'plugin:webview|set_webview_background_color',
    ]);
  });

  it('without a bridge only the page changes', async () => {
    bridge.present = false;
    await applyTheme('light');
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(bridge.calls).toEqual([]);
  });

  it('re-applies on a system scheme change only while the choice is system', async () => {
    const stop = watchSystemScheme();
    systemDark = true;
    await finishAll();
    void applyTheme('system');
    await finishAll();
    expect(document.documentElement.classList.contains('system')).toBe(false);
    systemDark = false;
    schemeListeners.forEach((fn) => fn());
    await finishAll();
    expect(document.documentElement.classList.contains('system')).toBe(true);

    void applyTheme('dark');
    await finishAll();
    const before = bridge.calls.length;
    schemeListeners.forEach((fn) => fn());
    await finishAll();
    expect(bridge.calls.length).toBe(before);
    stop();
    expect(schemeListeners.size).toBe(0);
  });
});
