// Which settings document the settings page opens with: the core's copy, or,
// when the core has none, the browser copy, which is then moved into the core
// as it is (older installations kept their settings only in the browser).

import { isRecord } from '../api/json';

type Answer<T> = Promise<{ success: boolean; data?: T; error?: string }>;

export type LoadClient = {
  getAppUiSettings(): Answer<string | null>;
  saveAppUiSettings(args: { settingsJson: string }): Answer<unknown>;
};

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return isRecord(value) ? value : null;
  } catch {
    return null;
  }
}

// The document to build the form from, or null for the defaults.
export async function loadSettingsDocument(
  client: LoadClient,
  browserCopy: () => string | null,
): Promise<Record<string, unknown> | null> {
  const answer = await client.getAppUiSettings();
  const text = answer.success && typeof answer.data === 'string' ? answer.data.trim() : '';
  if (text !== '' && text !== '{}') {
    const fromCore = parseObject(text);
    if (fromCore) return fromCore;
  }
  const stored = browserCopy();
  const fromBrowser = stored === null ? null : parseObject(stored);
  if (fromBrowser && stored !== null) await client.saveAppUiSettings({ settingsJson: stored });
  return fromBrowser;
}
