import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { STORAGE_KEYS } from '../settings/document';
import { MemoryStorage } from '../settings/memoryStorage';
import { scriptedClient } from './scripted';
import { adoptLocale, getLocale } from '../i18n';
import { SETTINGS_SAVED_EVENT, adoptCoreLocale, hardwareAutofill, pushStoredPreferences, restoreChatSession, storeCoreLocale } from './startup';

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal('localStorage', storage);
});
afterEach(() => vi.unstubAllGlobals());

const session = (id: string) => ({ id, modelId: '', title: null, createdAt: 1, updatedAt: 2, messageCount: 0 });

describe('restoring the chat session', () => {
  it.each([
    ['a stored id that no longer exists opens the first listed', 'gone', ['s1', 's2'], 's1'],
    ['no stored id opens the first listed', null, ['s1', 's2'], 's1'],
    ['a stored id that exists is kept', 's2', ['s1', 's2'], 's2'],
    ['no stored id and no sessions use "default"', null, [], 'default'],
    ['a stored id without any sessions is kept', 'mine', [], 'mine'],
  ])('%s', async (_, stored, listed, chosen) => {
    if (stored !== null) storage.setItem(STORAGE_KEYS.chatSessionId, stored);
    const core = scriptedClient({
      list_chat_sessions: () => listed.map(session),
      get_chat_session: ({ sessionId }) => (listed.includes(sessionId as string) ? { id: sessionId, messages: [] } : null),
    });
    const restored = await restoreChatSession(core.client);
    expect(restored.sessionId).toBe(chosen);
    expect(storage.getItem(STORAGE_KEYS.chatSessionId)).toBe(chosen);
    expect(core.sent('get_chat_session')).toEqual([{ sessionId: chosen }]);
  });

  it('keeps, in order, only the messages that are objects with a role and content', async () => {
    const core = scriptedClient({
      list_chat_sessions: () => [session('s1')],
      get_chat_session: () => ({
        id: 's1',
        messages: [{ role: 'user', content: 'hi' }, 'text', null, { role: 'assistant' }, { role: 'assistant', content: 'yo' }],
      }),
    });
    expect((await restoreChatSession(core.client)).messages).toEqual([
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: 'yo' },
    ]);
  });

  it('a failed listing or reading still chooses a session, with no messages', async () => {
    const core = scriptedClient({
      list_chat_sessions: () => {
        throw 'database locked';
      },
      get_chat_session: () => {
        throw 'database locked';
      },
    });
    expect(await restoreChatSession(core.client)).toEqual({ sessionId: 'default', messages: [], modelId: '' });
  });
});

describe('start-up pushes', () => {
  const accepting = () =>
    scriptedClient({
      set_hf_hub_mirror_for_ipc: () => null,
      set_mlx_ipc_prefs: () => {
        throw 'not available';
      },
      set_mlx_metal_memory_pool_fraction: () => null,
      set_mlx_resident_worker_enabled: () => null,
    });

  it('without a stored document only the default mirror goes out', async () => {
    const core = accepting();
    await pushStoredPreferences(core.client);
    expect(core.calls).toEqual([['set_hf_hub_mirror_for_ipc', { preferredMirror: 'HF-Mirror' }]]);
  });

  it('a stored document sends its mirror (normalised) and MLX values, defaults for odd ones, ignoring failures', async () => {
    storage.setItem(
      STORAGE_KEYS.settings,
      JSON.stringify({
        download: { preferred_mirror: 'Tsinghua' },
        mlxIpc: { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 0 },
        mlxMetalMemoryPoolFraction: 'high',
        mlxResidentWorker: false,
      }),
    );
    const core = accepting();
    await pushStoredPreferences(core.client);
    expect(core.calls).toEqual([
      ['set_hf_hub_mirror_for_ipc', { preferredMirror: 'HF-Mirror' }],
      ['set_mlx_ipc_prefs', { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 0 }],
      ['set_mlx_metal_memory_pool_fraction', { fraction: 0.9 }],
      ['set_mlx_resident_worker_enabled', { enabled: false }],
    ]);
  });
});

describe('hardware autofill', () => {
  const defaults = { memoryTotalMb: 65536, prefs: { kvBits: 8, kvGroupSize: 64 } };

  function core(prefs: unknown, setFails = false) {
    return scriptedClient({
      get_mlx_ipc_prefs: () => prefs,
      get_mlx_ipc_hardware_defaults: () => defaults,
      set_mlx_ipc_prefs: () => {
        if (setFails) throw 'disk full';
        return null;
      },
    });
  }

  it('fills empty preferences from the hardware once, keeping the rest of the stored document', async () => {
    storage.setItem(STORAGE_KEYS.settings, JSON.stringify({ ui: { locale: 'en' } }));
    const saved = vi.fn();
    vi.stubGlobal('dispatchEvent', saved);
    const first = core({ kvBits: null, kvGroupSize: null, quantizedKvStart: null });
    expect(await hardwareAutofill(first.client)).toBe(true);
    const filled = { kvBits: 8, kvGroupSize: 64, quantizedKvStart: null };
    expect(first.sent('set_mlx_ipc_prefs')).toEqual([filled]);
    expect(JSON.parse(storage.getItem(STORAGE_KEYS.settings)!)).toEqual({ ui: { locale: 'en' }, mlxIpc: filled });
    expect(storage.getItem(STORAGE_KEYS.hwAutofill)).toBe('1');
    expect(saved.mock.calls.map(([event]) => (event as Event).type)).toEqual([SETTINGS_SAVED_EVENT]);

    const again = core({});
    expect(await hardwareAutofill(again.client)).toBe(false);
    expect(again.calls).toEqual([]);
  });

  it('preferences already set only mark the installation', async () => {
    const c = core({ kvBits: null, kvGroupSize: 32 });
    expect(await hardwareAutofill(c.client)).toBe(false);
    expect(c.calls.map(([cmd]) => cmd)).toEqual(['get_mlx_ipc_prefs']);
    expect(storage.getItem(STORAGE_KEYS.hwAutofill)).toBe('1');
  });

  it.each([
    ['the preferences cannot be read', () => scriptedClient({ get_mlx_ipc_prefs: () => { throw 'not available'; } })],
    ['the preferences cannot be sent', () => core({}, true)],
  ])('%s: nothing is marked, so the next start tries again', async (_, make) => {
    const c = make();
    expect(await hardwareAutofill(c.client)).toBe(false);
    expect(storage.getItem(STORAGE_KEYS.hwAutofill)).toBeNull();
    expect(storage.getItem(STORAGE_KEYS.settings)).toBeNull();
  });
});

describe('the language at start', () => {
  afterEach(() => adoptLocale('zh-CN'));

  it.each([
    { name: 'no page copy: the core document names English', stored: null, core: '{"ui":{"locale":"en"}}', adopted: 'en', shown: 'en' },
    { name: 'a page copy without a language (the autofill wrote it)', stored: '{"mlxIpc":{"kvBits":4}}', core: '{"ui":{"locale":"en"}}', adopted: 'en', shown: 'en' },
    { name: 'the page copy names Chinese: the user chose it here', stored: '{"ui":{"locale":"zh-CN"}}', core: '{"ui":{"locale":"en"}}', adopted: null, shown: 'zh-CN' },
    { name: 'the core holds no document', stored: null, core: null, adopted: null, shown: 'zh-CN' },
    { name: 'the core document is no JSON', stored: null, core: '{"ui":', adopted: null, shown: 'zh-CN' },
  ])('$name', async ({ stored, core, adopted, shown }) => {
    if (stored !== null) storage.setItem(STORAGE_KEYS.settings, stored);
    const scripted = scriptedClient({ get_app_ui_settings: () => core });
    expect(await adoptCoreLocale(scripted.client)).toBe(adopted);
    expect(getLocale()).toBe(shown);
    // Only the user's own choice is written into the page's copy.
    expect(storage.getItem(STORAGE_KEYS.settings)).toBe(stored);
  });
});

describe('the language switch in the core\'s document', () => {
  const fails = () => {
    throw 'database is locked';
  };
  it.each([
    {
      name: 'a stored document keeps every other key',
      core: () => '{"mlxIpc":{"kvBits":4},"ui":{"locale":"zh-CN","compact":true},"download":{"preferred_mirror":"HF-Mirror"}}',
      save: () => null,
      saved: { mlxIpc: { kvBits: 4 }, ui: { locale: 'en', compact: true }, download: { preferred_mirror: 'HF-Mirror' } },
      held: true,
    },
    { name: 'no stored document: one naming the language', core: () => null, save: () => null, saved: { ui: { locale: 'en' } }, held: true },
    { name: 'a stored document without a ui section', core: () => '{"api":{"port":9091}}', save: () => null, saved: { api: { port: 9091 }, ui: { locale: 'en' } }, held: true },
    { name: 'a stored document that is no JSON is left alone', core: () => '{"ui":', save: () => null, saved: null, held: false },
    { name: 'a stored value that is no object is left alone', core: () => '[1]', save: () => null, saved: null, held: false },
    { name: 'a document that cannot be read is not replaced', core: fails, save: () => null, saved: null, held: false },
    { name: 'a save the core refuses', core: () => null, save: fails, saved: { ui: { locale: 'en' } }, held: false },
  ])('$name', async ({ core, save, saved, held }) => {
    const scripted = scriptedClient({ get_app_ui_settings: core, save_app_ui_settings: save });
    expect(await storeCoreLocale(scripted.client, 'en')).toBe(held);
    const sent = scripted.sent('save_app_ui_settings').map((a) => JSON.parse(a.settingsJson as string));
    expect(sent).toEqual(saved === null ? [] : [saved]);
  });

  it('runs switches in order, so the last one pressed is kept', async () => {
    // The first read is the slowest: run side by side, its save would come last.
    let doc: string | null = null;
    let reads = 0;
    const scripted = scriptedClient({
      get_app_ui_settings: async () => {
        const read = doc;
        await new Promise((resolve) => setTimeout(resolve, reads++ === 0 ? 30 : 1));
        return read;
      },
      save_app_ui_settings: ({ settingsJson }) => {
        doc = settingsJson as string;
        return null;
      },
    });
    await Promise.all([storeCoreLocale(scripted.client, 'en'), storeCoreLocale(scripted.client, 'zh-CN')]);
    expect(JSON.parse(doc!)).toEqual({ ui: { locale: 'zh-CN' } });
  });
});
