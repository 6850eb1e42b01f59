// A small icon button that copies a text.

import { Copy } from 'lucide-react';

import { copyText } from './copy';

export function CopyButton({ text, label, durationMs }: { text: string; label: string; durationMs?: number }) {
  return (
    <button type="button" className="icon-btn" aria-label={label} title={label} onClick={() => void copyText(text, undefined, durationMs)}>
      <Copy width={14} height={14} />
    </button>
  );
}
