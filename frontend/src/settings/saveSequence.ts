// Saving the settings page: the browser copy first, then the core's copy of
// the document, then each runtime preference. A running value changes only
// once the document holding it is stored: a document the core could not
// store changes nothing in the core. The sequence stops at the first failure;
// what ran before it stays applied, and the browser copy stays written.

type Answer = Promise<{ success: boolean; error?: string }>;

// The operations of the command client the sequence uses.
export type SaveClient = {
  setMlxIpcPrefs(args: { kvBits?: number | null; kvGroupSize?: number | null; quantizedKvStart?: number | null }): Answer;
  setMlxMetalMemoryPoolFraction(args: { fraction: number }): Answer;
  setMlxResidentWorkerEnabled(args: { enabled: boolean }): Answer;
  setPreheatEnabled(args: { enabled: boolean }): Answer;
  setHfHubMirrorForIpc(args: { preferredMirror?: string | null }): Answer;
  saveAppUiSettings(args: { settingsJson: string }): Answer;
};

// The document keys the sequence reads; everything else rides along in the JSON.
export type SavedDocument = {
  ui?: { locale?: string };
  mlxIpc?: { kvBits?: number | null; kvGroupSize?: number | null; quantizedKvStart?: number | null } | null;
  mlxMetalMemoryPoolFraction?: number;
  mlxResidentWorker?: boolean;
  preheatEnabled?: boolean;
  download?: { preferred_mirror?: string };
};

export type SaveOutcome =
  | { ok: true; json: string }
  | { ok: false; titleKey: string; error: string | null };

// Writes the browser copy, then runs the steps in order.
export async function saveSettings<D extends SavedDocument>(
  form: D,
  locale: string,
  client: SaveClient,
  writeBrowserCopy: (json: string) => void,
): Promise<SaveOutcome> {
  const document = { ...form, ui: { ...form.ui, locale } };
  const json = JSON.stringify(document);
  writeBrowserCopy(json);

  const ipc = form.mlxIpc ?? {};
  const steps: [titleKey: string, run: () => Answer][] = [
    ['settings.toast.notStored', () => client.saveAppUiSettings({ settingsJson: json })],
    [
      'settings.toast.ipcNotSynced',
      () =>
        client.setMlxIpcPrefs({
          kvBits: ipc.kvBits ?? null,
          kvGroupSize: ipc.kvGroupSize ?? null,
          quantizedKvStart: ipc.quantizedKvStart ?? null,
        }),
    ],
    [
      'settings.toast.poolNotSynced',
      () => client.setMlxMetalMemoryPoolFraction({ fraction: form.mlxMetalMemoryPoolFraction ?? 0.9 }),
    ],
    [
      'settings.toast.residentNotSynced',
      () => client.setMlxResidentWorkerEnabled({ enabled: form.mlxResidentWorker !== false }),
    ],
    ['settings.toast.preheatNotStored', () => client.setPreheatEnabled({ enabled: form.preheatEnabled === true })],
    [
      'settings.toast.mirrorNotSynced',
      () => client.setHfHubMirrorForIpc({ preferredMirror: form.download?.preferred_mirror || null }),
    ],
  ];
  for (const [titleKey, run] of steps) {
    const answer = await run();
    if (!answer.success) return { ok: false, titleKey, error: answer.error || null };
  }
  return { ok: true, json };
}
