// The chat page's conversation records, as the page keeps them and saves them
// with the chat session.

export type ChatRole = 'user' | 'assistant' | 'system';
export type AttachmentKind = 'image' | 'video' | 'audio' | 'document';

export interface ChatAttachment {
  id: string;
  kind: AttachmentKind;
  mimeType: string;
  dataBase64: string;
  name?: string;
}

// Figures the closing stream event reports for an assistant reply.
export interface ChatStats {
  promptTokensEst: number;
  completionTokensEst: number;
  totalTokensEst: number;
  durationMs: number;
  maxTokens: number;
  firstTokenMs?: number;
  finishReason?: string;
  generationTps?: number;
}

export interface ChatMessage {
  id: string;
  role: ChatRole;
  content: string;
  timestamp: number;
  attachments?: ChatAttachment[];
  stats?: ChatStats;
}

// A text the page shows: a dictionary key with its parameters.
export interface TextRef {
  key: string;
  params?: Record<string, string | number>;
}

// A notification a rule asks the page to show; `message` is shown as given
// (an error text from the core), `messageRef` through the dictionaries.
export interface Notice {
  kind: 'success' | 'error' | 'warning' | 'info';
  title: TextRef;
  message?: string;
  messageRef?: TextRef;
}

// True when the text holds something a reader can see.
export function hasVisibleText(text: string): boolean {
  return /\S/.test(text);
}

const ROLES: readonly ChatRole[] = ['user', 'assistant', 'system'];

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function pageMessage(raw: unknown, index: number): ChatMessage | null {
  if (!isRecord(raw) || typeof raw.content !== 'string' || !ROLES.includes(raw.role as ChatRole)) return null;
  if (typeof raw.id === 'string' && raw.id !== '' && typeof raw.timestamp === 'number') return raw as unknown as ChatMessage;
  return {
    ...(raw as unknown as ChatMessage),
    id: typeof raw.id === 'string' && raw.id !== '' ? raw.id : `restored-${index}`,
    timestamp: typeof raw.timestamp === 'number' ? raw.timestamp : 0,
  };
}

// The conversation as the page uses it, from what the shell holds (messages
// restored from a saved session may lack an id or a time): messages without
// a known role or a text are left out; a message that is already whole is
// kept as the same object.
export function pageMessages(raw: readonly unknown[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  raw.forEach((m, i) => {
    const message = pageMessage(m, i);
    if (message) out.push(message);
  });
  return out;
}
