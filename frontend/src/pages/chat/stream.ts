// Routing a chat stream into the conversation. Each send creates one empty
// assistant message and remembers its id; every event of that stream writes
// into that message only, so clearing, deleting or editing messages while a
// reply is generated can never pour it into another one. Events for a message
// that is gone are dropped.

import { cleanLeakedReasoning } from './leak';
import { type ChatMessage, type ChatStats, type Notice, type TextRef, hasVisibleText } from './message';
import { workerErrorCode, workerErrorText } from '../../api/workerErrors';

// One event of the per-call channel.
export interface ChatStreamEvent {
  delta?: string;
  done: boolean;
  error?: string;
  errorCode?: string;
  promptTokensEst?: number;
  completionTokensEst?: number;
  totalTokensEst?: number;
  firstTokenMs?: number;
  durationMs?: number;
  maxTokens?: number;
  finishReason?: string;
  generationTps?: number;
}

export interface StreamTurn {
  assistantId: string;
  visible: boolean;
  errorCode: string | null;
  errorShown: boolean;
  closed: boolean;
}

export interface StreamState {
  messages: ChatMessage[];
  turn: StreamTurn | null;
}

export type Translate = (key: string, params?: Record<string, string | number>) => string;

// The code of a reply cut because its model was unloaded meanwhile: the user
// did that, so it is told as what happened, not as a failure to retry.
const MODEL_UNLOADED = 'model_not_loaded';

function isModelUnloaded(error: string | undefined): boolean {
  return error !== undefined && workerErrorCode(error) === MODEL_UNLOADED;
}

export function emptyAnswerText(errorCode: string | null): TextRef {
  if (errorCode === MODEL_UNLOADED) return { key: 'chat.unloadedAnswer' };
  return errorCode ? { key: 'chat.emptyAnswerWithCode', params: { code: errorCode } } : { key: 'chat.emptyAnswer' };
}

// The notice of a failed reply: an unloaded model reads like a stopped load.
function failureNotice(error: string, t: Translate): Notice {
  if (isModelUnloaded(error)) return { kind: 'info', title: { key: 'chat.toast.modelUnloaded' }, messageRef: { key: 'chat.toast.modelUnloadedDetail' } };
  return { kind: 'error', title: { key: 'chat.toast.genFailed' }, message: workerErrorText(error, t) };
}

// Appends the empty assistant message of a new send and opens its turn.
export function beginTurn(messages: readonly ChatMessage[], assistantId: string, now: number): StreamState {
  return {
    messages: [...messages, { id: assistantId, role: 'assistant', content: '', timestamp: now }],
    turn: { assistantId, visible: false, errorCode: null, errorShown: false, closed: false },
  };
}

function updateAssistant(messages: ChatMessage[], id: string, change: (m: ChatMessage) => ChatMessage): ChatMessage[] {
  return messages.map((m) => (m.id === id ? change(m) : m));
}

function closingStats(event: ChatStreamEvent): ChatStats | null {
  const { promptTokensEst, completionTokensEst, totalTokensEst, durationMs, maxTokens } = event;
  if (promptTokensEst === undefined || completionTokensEst === undefined || totalTokensEst === undefined) return null;
  if (durationMs === undefined || maxTokens === undefined) return null;
  const stats: ChatStats = { promptTokensEst, completionTokensEst, totalTokensEst, durationMs, maxTokens };
  if (event.firstTokenMs !== undefined) stats.firstTokenMs = event.firstTokenMs;
  if (event.finishReason !== undefined) stats.finishReason = event.finishReason;
  if (event.generationTps !== undefined) stats.generationTps = event.generationTps;
  return stats;
}

function fillEmpty(messages: ChatMessage[], id: string, text: string): ChatMessage[] {
  return updateAssistant(messages, id, (m) => (hasVisibleText(m.content) ? m : { ...m, content: text }));
}

// Applies one channel event. The first event with `done` closes the reply;
// anything after it is ignored.
export function applyStreamEvent(state: StreamState, event: ChatStreamEvent, t: Translate): StreamState & { notice?: Notice } {
  const turn = state.turn;
  if (!turn || turn.closed) return state;
  if (!state.messages.some((m) => m.id === turn.assistantId)) return state;
  const id = turn.assistantId;
  let messages = state.messages;
  const next: StreamTurn = { ...turn };
  let notice: Notice | undefined;

  if (event.delta) {
    const delta = event.delta;
    messages = updateAssistant(messages, id, (m) => ({ ...m, content: m.content + delta }));
    if (hasVisibleText(delta)) next.visible = true;
  }
  if (event.error !== undefined) {
    if (event.errorCode) next.errorCode = event.errorCode;
    // Each error event is its own notice; the call's failure adds none after one.
    notice = failureNotice(event.error, t);
    next.errorShown = true;
  }
  if (event.done) {
    next.closed = true;
    const stats = closingStats(event);
    if (stats) messages = updateAssistant(messages, id, (m) => ({ ...m, stats }));
    if (!next.visible) {
      const empty = emptyAnswerText(next.errorCode);
      messages = fillEmpty(messages, id, t(empty.key, empty.params));
    }
    messages = updateAssistant(messages, id, (m) => ({ ...m, content: cleanLeakedReasoning(m.content) }));
  }
  return notice ? { messages, turn: next, notice } : { messages, turn: next };
}

// Applies events in their order, as a batch: what one frame of the page
// draws. Each event's notice is kept once.
export function applyStreamEvents(state: StreamState, events: readonly ChatStreamEvent[], t: Translate): StreamState & { notices: Notice[] } {
  const notices: Notice[] = [];
  let current: StreamState = state;
  for (const event of events) {
    const next = applyStreamEvent(current, event, t);
    if (next.notice) notices.push(next.notice);
    current = { messages: next.messages, turn: next.turn };
  }
  return { ...current, notices };
}

export type StreamCallOutcome = { kind: 'returned'; success: boolean; error?: string } | { kind: 'threw' };

// A request the core refused before any model ran, as the text the user
// reads instead of the core's own (English) reason; null for other failures.
export function refusalText(error: string | undefined): TextRef | null {
  if (!error?.includes('model_capability_mismatch')) return null;
  const model = /model '([^']*)'/i.exec(error)?.[1];
  return model ? { key: 'chat.refusedMedia', params: { model } } : { key: 'chat.refusedMediaNoName' };
}

// Ends the send once the command has answered: the turn is closed, an empty
// reply gets the empty-answer text, and a failure not yet reported by an
// event is reported now.
export function finishStreamCall(state: StreamState, outcome: StreamCallOutcome, t: Translate): { messages: ChatMessage[]; turn: null; notices: Notice[] } {
  const turn = state.turn;
  if (!turn) return { messages: state.messages, turn: null, notices: [] };
  if (outcome.kind === 'threw') {
    return {
      messages: state.messages,
      turn: null,
      notices: [{ kind: 'error', title: { key: 'chat.toast.sendFailed' }, messageRef: { key: 'chat.toast.sendFailedMsg' } }],
    };
  }
  const notices: Notice[] = [];
  let messages = state.messages;
  // A refusal is the one message of the turn: it takes the reply's place.
  const refusal = outcome.success ? null : refusalText(outcome.error);
  if (refusal && !turn.visible && !turn.errorShown) {
    return { messages: fillEmpty(messages, turn.assistantId, t(refusal.key, refusal.params)), turn: null, notices };
  }
  if (!turn.visible) {
    const unloaded = !outcome.success && isModelUnloaded(outcome.error);
    const empty = emptyAnswerText(unloaded ? MODEL_UNLOADED : turn.errorCode);
    messages = fillEmpty(messages, turn.assistantId, t(empty.key, empty.params));
  }
  if (!outcome.success && !turn.errorShown) {
    notices.push(
      outcome.error
        ? failureNotice(outcome.error, t)
        : { kind: 'error', title: { key: 'chat.toast.genFailed' }, messageRef: { key: 'chat.toast.noContent' } },
    );
  }
  return { messages, turn: null, notices };
}

// The conversation before a message: what is left when a user message is
// edited (its text goes back to the input) or the last reply regenerated.
export function messagesBefore(messages: readonly ChatMessage[], id: string): ChatMessage[] {
  const index = messages.findIndex((m) => m.id === id);
  return index < 0 ? [...messages] : messages.slice(0, index);
}
