// The start-up steps that talk to the core before and beside the shell: the
// preference pushes, the once-per-installation hardware autofill, the chat
// session to restore and the debounced saving of the conversation.

import type { Client } from '../api/client';
import { isRecord } from '../api/json';
import { type Locale, adoptLocale, hasStoredLocale, localeOf } from '../i18n';
import {
  STORAGE_KEYS,
  normalizeMirror,
  readStorage,
  readStoredSettings,
  writeStorage,
  writeStoredSettings,
} from '../settings/document';

export const SETTINGS_SAVED_EVENT = 'norvix-settings-saved';
export const CHAT_SAVE_DELAY_MS = 600;
export const SHELL_POLL_MS = 5_000;

export interface ChatMessage {
  role: unknown;
  content: unknown;
  [key: string]: unknown;
}

const KV_KEYS = ['kvBits', 'kvGroupSize', 'quantizedKvStart'] as const;
type KvPrefs = Partial<Record<(typeof KV_KEYS)[number], number | null>>;

// The stored preferred mirror and, when a settings document is stored, its
// MLX preferences go to the core. Failures are ignored: the next start tries
// again.
export async function pushStoredPreferences(client: Client): Promise<void> {
  const doc = readStoredSettings();
  const download = doc?.download;
  const mirror = isRecord(download) ? download.preferred_mirror : undefined;
  await client.setHfHubMirrorForIpc({ preferredMirror: normalizeMirror(mirror) });
  if (!doc) return;
  if (isRecord(doc.mlxIpc)) {
    const { kvBits, kvGroupSize, quantizedKvStart } = doc.mlxIpc as KvPrefs;
    await client.setMlxIpcPrefs({ kvBits, kvGroupSize, quantizedKvStart });
  }
  await client.setMlxMetalMemoryPoolFraction({
    fraction: typeof doc.mlxMetalMemoryPoolFraction === 'number' ? doc.mlxMetalMemoryPoolFraction : 0.9,
  });
  await client.setMlxResidentWorkerEnabled({
    enabled: typeof doc.mlxResidentWorker === 'boolean' ? doc.mlxResidentWorker : true,
  });
}

// When the page's copy of the settings document names no language (a first
// start, or storage cleared), the core's document does: the window opens in
// the language the user chose before. Answers the language adopted, if any.
export async function adoptCoreLocale(client: Pick<Client, 'getAppUiSettings'>): Promise<Locale | null> {
  if (hasStoredLocale()) return null;
  const answer = await client.getAppUiSettings();
  if (!answer.success || typeof answer.data !== 'string') return null;
  let doc: unknown;
  try {
    doc = JSON.parse(answer.data);
  } catch {
    return null;
  }
  const locale = isRecord(doc) && isRecord(doc.ui) ? doc.ui.locale : undefined;
  if (typeof locale !== 'string') return null;
  adoptLocale(localeOf(locale));
  return localeOf(locale);
}

// The side bar's language switch, written into the core's settings document
// as well, so a new window opens in it: the stored document with its
// `ui.locale` replaced (every other key as the core holds it), or a document
// naming only the language when the core has none. A stored document the page
// cannot read is left as it is. Switches run one after another, so the last
// one pressed is the one kept. Answers whether the core holds the language.
let localeWrites: Promise<unknown> = Promise.resolve();
export function storeCoreLocale(client: Pick<Client, 'getAppUiSettings' | 'saveAppUiSettings'>, locale: Locale): Promise<boolean> {
  const write = localeWrites.then(async () => {
    const stored = await client.getAppUiSettings();
    if (!stored.success) return false;
    let doc: unknown = {};
    if (typeof stored.data === 'string') {
      try {
        doc = JSON.parse(stored.data);
      } catch {
        return false;
      }
      if (!isRecord(doc)) return false;
    }
    const record = doc as Record<string, unknown>;
    const ui = isRecord(record.ui) ? record.ui : {};
    const saved = await client.saveAppUiSettings({ settingsJson: JSON.stringify({ ...record, ui: { ...ui, locale } }) });
    return saved.success;
  });
  localeWrites = write.catch(() => false);
  return write.catch(() => false);
}

function isSet(value: unknown): boolean {
  return value !== undefined && value !== null;
}

// Once per installation: when the core has no KV-cache preferences yet, fill
// them from the hardware defaults, keep them in the stored document and tell
// the page. Any failure leaves the mark unset so the next start tries again.
// Answers whether the preferences were filled.
export async function hardwareAutofill(client: Client): Promise<boolean> {
  if (readStorage(STORAGE_KEYS.hwAutofill) !== null) return false;
  const current = await client.getMlxIpcPrefs();
  if (!current.success) return false;
  const prefs = isRecord(current.data) ? current.data : {};
  if (KV_KEYS.some((key) => isSet(prefs[key]))) {
    writeStorage(STORAGE_KEYS.hwAutofill, '1');
    return false;
  }
  const defaults = await client.getMlxIpcHardwareDefaults();
  if (!defaults.success || !isRecord(defaults.data)) return false;
  const given = isRecord(defaults.data.prefs) ? defaults.data.prefs : {};
  const filled = Object.fromEntries(KV_KEYS.map((key) => [key, isSet(given[key]) ? given[key] : null]));
  const sent = await client.setMlxIpcPrefs(filled as KvPrefs);
  if (!sent.success) return false;
  writeStoredSettings({ ...(readStoredSettings() ?? {}), mlxIpc: filled });
  writeStorage(STORAGE_KEYS.hwAutofill, '1');
  globalThis.dispatchEvent?.(new Event(SETTINGS_SAVED_EVENT));
  return true;
}

// The conversation to show: the stored session when it still exists, else the
// first listed one, else "default"; its messages that have a role and
// content, and the chat model it was saved with ('' for none).
export async function restoreChatSession(client: Client): Promise<{ sessionId: string; messages: ChatMessage[]; modelId: string }> {
  const stored = readStorage(STORAGE_KEYS.chatSessionId);
  const listed = await client.listChatSessions();
  const sessions = listed.success ? (listed.data ?? []) : [];
  let sessionId = stored || 'default';
  if (sessions.length > 0 && (!stored || !sessions.some((s) => s.id === stored))) sessionId = sessions[0].id;
  writeStorage(STORAGE_KEYS.chatSessionId, sessionId);
  const session = await client.getChatSession({ sessionId });
  const raw = session.success && isRecord(session.data) ? session.data.messages : undefined;
  const messages = Array.isArray(raw)
    ? raw.filter((m): m is ChatMessage => isRecord(m) && 'role' in m && 'content' in m)
    : [];
  const modelId = session.success && isRecord(session.data) && typeof session.data.modelId === 'string' ? session.data.modelId : '';
  return { sessionId, messages, modelId };
}

// Saves the conversation `delayMs` after the last change; a newer change
// cancels the pending save. The answer is not shown.
export function createChatSaver(client: Client, delayMs = CHAT_SAVE_DELAY_MS) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    schedule(sessionId: string, modelId: string | null, messages: readonly ChatMessage[]) {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        void client.saveChatSession({ id: sessionId, modelId: modelId ?? '', title: null, messages: [...messages] });
      }, delayMs);
    },
    cancel,
  };
}
