// Building the stream request from the conversation: the message window, the
// automatic system block, the user's system message, the attachments of the
// last user message and the thinking mode the model's profile allows.

import type { ChatStreamArgs } from '../../api/client';

import { cleanSystemPrompt } from './leak';
import type { AttachmentKind, ChatAttachment, ChatMessage } from './message';

export type ThinkingMode = 'quick' | 'standard' | 'deep';

// Decoded attachment bytes one message may carry.
export const ATTACHMENT_BUDGET_BYTES = 48 * 1024 * 1024;
// Messages sent from the end of the conversation (one fewer when a leading
// system message is kept as well).
export const MESSAGE_WINDOW = 96;

// The reply language is fixed to Simplified Chinese whatever the UI language:
// the block goes to the model, not to the reader.
const LANGUAGE_RULE = '请仅使用简体中文回复。不要输出英文提示语、系统指令文本或“思考过程/指令标签”等内容。';
const MODE_RULES: Record<ThinkingMode, string> = {
  quick: '【快速】直接给出结论，少铺垫；必要时简短分点。严禁输出“思考过程”标题或中间推理草稿。',
  deep: '【深度】可先进行内部分析，但最终仅输出对用户可见的结论正文；可对比方案、举例说明。',
  standard: '回答宜结构清晰、有理有据，只输出最终答案正文。',
};
const MARKDOWN_RULE = '请使用 Markdown 排版（标题、列表、**粗体**、`行内代码`、代码块、表格等）。';

// The content of a message sent with attachments only.
export const ATTACHMENTS_ONLY_PROMPT = '请根据附件作答或摘要。';

export function storedThinkingMode(raw: string | null | undefined): ThinkingMode {
  return raw === 'standard' || raw === 'deep' ? raw : 'quick';
}

// The model profile's answer decides whether deep thinking may be used: only
// a profile that says false forbids it; a failed read allows it.
export function deepThinkingAllowed(profileRead: { success: boolean; data?: unknown }): boolean {
  if (!profileRead.success) return true;
  const data = profileRead.data;
  return !(typeof data === 'object' && data !== null && (data as { deepThinkingEnabled?: unknown }).deepThinkingEnabled === false);
}

// The mode actually requested: "deep" falls back to "standard" when the
// profile forbids it. The page also stores this value when the profile is read.
export function effectiveThinkingMode(chosen: ThinkingMode, deepAllowed: boolean): ThinkingMode {
  return chosen === 'deep' && !deepAllowed ? 'standard' : chosen;
}

export function systemBlock(mode: ThinkingMode): string {
  return `${LANGUAGE_RULE}\n\n${MODE_RULES[mode]}\n${MARKDOWN_RULE}`;
}

export function decodedSize(base64: string): number {
  return Math.floor((base64.length * 3) / 4);
}

export function overAttachmentBudget(attachments: readonly ChatAttachment[]): boolean {
  return attachments.reduce((sum, a) => sum + decodedSize(a.dataBase64), 0) > ATTACHMENT_BUDGET_BYTES;
}

export function messageWindow<T extends { role: string }>(messages: readonly T[]): T[] {
  if (messages.length > 0 && messages[0].role === 'system') {
    const rest = messages.slice(1);
    return [messages[0], ...rest.slice(Math.max(0, rest.length - (MESSAGE_WINDOW - 1)))];
  }
  return messages.slice(Math.max(0, messages.length - MESSAGE_WINDOW));
}

export type WireFile = {
  kind: AttachmentKind;
  mime: string;
  data: string;
  name?: string;
};

export type WireMessage = {
  role: string;
  content: string;
  files?: WireFile[];
};

function withLeadingSystem(messages: WireMessage[], text: string, place: 'before' | 'after'): WireMessage[] {
  if (messages.length > 0 && messages[0].role === 'system') {
    const first = messages[0];
    const content = place === 'before' ? `${text}\n\n${first.content}` : `${first.content}\n\n${text}`;
    return [{ ...first, content }, ...messages.slice(1)];
  }
  return [{ role: 'system', content: text }, ...messages];
}

export function buildWireMessages(conversation: readonly ChatMessage[], mode: ThinkingMode, systemPrompt: string): WireMessage[] {
  const kept = messageWindow(conversation);
  let lastUser = -1;
  kept.forEach((m, i) => {
    if (m.role === 'user') lastUser = i;
  });
  let wire: WireMessage[] = kept.map((m, i) => {
    const out: WireMessage = { role: m.role, content: m.content };
    if (i === lastUser && m.attachments && m.attachments.length > 0) {
      out.files = m.attachments.map((a) => ({
        kind: a.kind,
        mime: a.mimeType,
        data: a.dataBase64,
        ...(a.name ? { name: a.name } : {}),
      }));
    }
    return out;
  });
  wire = withLeadingSystem(wire, systemBlock(mode), 'after');
  const userSystem = cleanSystemPrompt(systemPrompt);
  if (userSystem !== '') wire = withLeadingSystem(wire, userSystem, 'before');
  return wire;
}

// The arguments of the client's `chatCompletionStream`.
export type StreamRequest = ChatStreamArgs & {
  messages: WireMessage[];
  modelId: string;
  thinkingMode: ThinkingMode;
  maxTokensOverride: number;
  uiLang: string;
  traceId: string;
};

export function buildStreamRequest(input: {
  conversation: readonly ChatMessage[];
  modelId: string;
  chosenMode: ThinkingMode;
  deepAllowed: boolean;
  systemPrompt: string;
  maxTokens: number;
  uiLang: string;
  traceId: string;
}): StreamRequest {
  const thinkingMode = effectiveThinkingMode(input.chosenMode, input.deepAllowed);
  return {
    messages: buildWireMessages(input.conversation, thinkingMode, input.systemPrompt),
    modelId: input.modelId,
    thinkingMode,
    maxTokensOverride: input.maxTokens,
    uiLang: input.uiLang,
    traceId: input.traceId,
  };
}

// The content of a new user message, or null when there is nothing to send.
export function userMessageContent(input: string, attachmentCount: number): string | null {
  const text = input.trim();
  if (text !== '') return text;
  return attachmentCount > 0 ? ATTACHMENTS_ONLY_PROMPT : null;
}

export function canSend(state: { chatModel: string | null; generating: boolean; input: string; attachmentCount: number }): boolean {
  return !!state.chatModel && !state.generating && userMessageContent(state.input, state.attachmentCount) !== null;
}
