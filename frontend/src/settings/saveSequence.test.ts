import { describe, expect, it } from 'vitest';

import { saveSettings, type SaveClient } from './saveSequence';

type Call = [operation: string, args: unknown];

// A client that records each call in order; `failing` names the operation
// that answers a failure.
function recordingClient(failing?: string, error = 'core gone') {
  const calls: Call[] = [];
  const answer = (operation: string) => (args: unknown) => {
    calls.push([operation, args]);
    return Promise.resolve(operation === failing ? { success: false, error } : { success: true });
  };
  const client: SaveClient = {
    setMlxIpcPrefs: answer('setMlxIpcPrefs'),
    setMlxMetalMemoryPoolFraction: answer('setMlxMetalMemoryPoolFraction'),
    setMlxResidentWorkerEnabled: answer('setMlxResidentWorkerEnabled'),
    setPreheatEnabled: answer('setPreheatEnabled'),
    setHfHubMirrorForIpc: answer('setHfHubMirrorForIpc'),
    saveAppUiSettings: answer('saveAppUiSettings'),
  };
  return { client, calls };
}

const form = {
  ui: { locale: 'zh-CN' },
  model: { default_temperature: 0.7, default_top_p: 0.9, default_max_tokens: 2048, context_length: 4096 },
  api: { port: 8080, host: '127.0.0.1', cors_enabled: true },
  cache: { l1_size_mb: 100, l2_size_mb: 500, l3_enabled: true },
  download: { max_concurrent: 3, download_dir: '~/Models', preferred_mirror: 'ModelScope' },
  mlxIpc: { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 0 },
  mlxMetalMemoryPoolFraction: 0.75,
  mlxResidentWorker: false,
  preheatEnabled: false,
};

async function save(document: object, failing?: string) {
  const { client, calls } = recordingClient(failing);
  const written: string[] = [];
  const outcome = await saveSettings(document, 'en', client, (json) => written.push(json));
  return { outcome, calls, written };
}

describe('save sequence', () => {
  it('sends each preference in order and stores the same JSON in both copies', async () => {
    const { outcome, calls, written } = await save(form);
    const json = JSON.stringify({ ...form, ui: { locale: 'en' } });
    expect(outcome).toEqual({ ok: true, json });
    expect(written).toEqual([json]);
    expect(calls).toEqual([
      ['saveAppUiSettings', { settingsJson: json }],
      ['setMlxIpcPrefs', { kvBits: 8, kvGroupSize: 32, quantizedKvStart: 0 }],
      ['setMlxMetalMemoryPoolFraction', { fraction: 0.75 }],
      ['setMlxResidentWorkerEnabled', { enabled: false }],
      ['setPreheatEnabled', { enabled: false }],
      ['setHfHubMirrorForIpc', { preferredMirror: 'ModelScope' }],
    ]);
  });

  it('fills what a document leaves out: pool 0.9, resident on, preheat off, no mirror, current language', async () => {
    const { calls } = await save({});
    expect(calls.slice(2, 6)).toEqual([
      ['setMlxMetalMemoryPoolFraction', { fraction: 0.9 }],
      ['setMlxResidentWorkerEnabled', { enabled: true }],
      ['setPreheatEnabled', { enabled: false }],
      ['setHfHubMirrorForIpc', { preferredMirror: null }],
    ]);
    expect(JSON.parse((calls[0][1] as { settingsJson: string }).settingsJson)).toEqual({ ui: { locale: 'en' } });
  });

  it('a document the core could not store changes no running preference', async () => {
    const { outcome, calls } = await save(form, 'saveAppUiSettings');
    expect(outcome).toEqual({ ok: false, titleKey: 'settings.toast.notStored', error: 'core gone' });
    expect(calls.map(([operation]) => operation)).toEqual(['saveAppUiSettings']);
  });

  it.each([
    ['saveAppUiSettings', 'settings.toast.notStored'],
    ['setMlxIpcPrefs', 'settings.toast.ipcNotSynced'],
    ['setMlxMetalMemoryPoolFraction', 'settings.toast.poolNotSynced'],
    ['setMlxResidentWorkerEnabled', 'settings.toast.residentNotSynced'],
    ['setPreheatEnabled', 'settings.toast.preheatNotStored'],
    ['setHfHubMirrorForIpc', 'settings.toast.mirrorNotSynced'],
  ])('a failure of %s stops there with %s, the browser copy and earlier steps kept', async (failing, titleKey) => {
    const { outcome: whole } = await save(form);
    const { outcome, calls, written } = await save(form, failing);
    expect(outcome).toEqual({ ok: false, titleKey, error: 'core gone' });
    expect(written).toEqual([(whole as { json: string }).json]);
    expect(calls.map(([operation]) => operation).at(-1)).toBe(failing);
    const { calls: all } = await save(form);
    expect(calls).toEqual(all.slice(0, calls.length));
  });

  // These keys are shown and stored only: changing them changes the stored
  // JSON and nothing any other command receives.
  it.each([
    ['model', 'default_temperature', 1.4],
    ['model', 'default_top_p', 0.3],
    ['model', 'default_max_tokens', 512],
    ['model', 'context_length', 8192],
    ['api', 'port', 9090],
    ['api', 'host', '0.0.0.0'],
    ['api', 'cors_enabled', false],
    ['cache', 'l1_size_mb', 7],
    ['cache', 'l2_size_mb', 9],
    ['download', 'max_concurrent', 10],
    ['download', 'download_dir', '/elsewhere'],
  ] as const)('%s.%s is only stored', async (section, key, value) => {
    const changed = { ...form, [section]: { ...form[section], [key]: value } };
    const before = await save(form);
    const after = await save(changed);
    const commandsOf = (calls: Call[]) => calls.filter(([operation]) => operation !== 'saveAppUiSettings');
    expect(commandsOf(after.calls)).toEqual(commandsOf(before.calls));
    expect(JSON.parse(after.written[0])[section][key]).toEqual(value);
    expect(after.calls[0]).toEqual(['saveAppUiSettings', { settingsJson: after.written[0] }]);
  });
});
