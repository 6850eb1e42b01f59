// Texts of an assistant reply's statistics line.

import type { ChatStats, TextRef } from './message';

// Tokens per second with two decimals: the worker's own figure when it gave
// one, else completion tokens over the duration; null when neither is known.
export function tokensPerSecondText(stats: ChatStats): string | null {
  if (typeof stats.generationTps === 'number' && Number.isFinite(stats.generationTps)) return stats.generationTps.toFixed(2);
  if (stats.durationMs > 0) return ((stats.completionTokensEst * 1000) / stats.durationMs).toFixed(2);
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
