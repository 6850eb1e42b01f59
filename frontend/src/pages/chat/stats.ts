// Texts of an assistant reply's statistics line.

import type { ChatStats, TextRef } from './message';

// Tokens per second with two decimals and the time it is measured over: the
// worker's own figure counts only the decoding (no load, no prompt), so it is
// named as such beside the whole reply's duration; else completion tokens
// over that duration. Null when neither is known.
export function tokensPerSecondText(stats: ChatStats): { key: string; tps: string } | null {
  if (typeof stats.generationTps === 'number' && Number.isFinite(stats.generationTps)) {
    return { key: 'chat.stats.tpsDecoding', tps: stats.generationTps.toFixed(2) };
  }
  if (stats.durationMs > 0) return { key: 'chat.stats.tpsWhole', tps: ((stats.completionTokensEst * 1000) / stats.durationMs).toFixed(2) };
  return null;
}

export function durationText(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

const FINISH_REASON_KEYS: Record<string, string> = {
  stop: 'chat.finish.stop',
  length: 'chat.finish.length',
  stop_sequence: 'chat.finish.stopSequence',
};

// A known finish reason as a dictionary key, an unknown one as it came.
export function finishReasonText(reason: string | undefined): TextRef | { text: string } {
  if (reason === undefined || reason === '') return { key: 'chat.finish.none' };
  const key = FINISH_REASON_KEYS[reason];
  return key ? { key } : { text: reason };
}
