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
