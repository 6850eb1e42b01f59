// The chat page's runtime banner, from the inference runtime information.

import type { TextRef } from './message';

export interface RuntimeInfo {
  likelyMock?: boolean;
  mlxLmImportOk?: boolean;
  mlxScriptFound?: boolean;
  pythonHint?: string;
}

export interface RuntimeBanner {
  kind: 'ready' | 'warning';
  text: TextRef;
  detail?: TextRef;
}

// Placeholder replies are reported first; a working MLX setup says whether
// the worker script was found; otherwise the interpreter that lacks mlx-lm.
export function runtimeBanner(info: RuntimeInfo): RuntimeBanner {
  if (info.likelyMock) return { kind: 'warning', text: { key: 'chat.runtime.mock', params: { variable: 'VESMAR_MODEL_PATH' } } };
  if (info.mlxLmImportOk) {
    return { kind: 'ready', text: { key: 'chat.runtime.ready' }, detail: { key: info.mlxScriptFound ? 'chat.runtime.scriptFound' : 'chat.runtime.scriptMissing' } };
  }
  return { kind: 'warning', text: { key: 'chat.runtime.noMlx', params: { python: info.pythonHint || '—' } } };
}
