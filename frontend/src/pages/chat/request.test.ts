import { describe, expect, it } from 'vitest';

import type { ChatMessage } from './message';
import {
  ATTACHMENT_BUDGET_BYTES,
  buildStreamRequest,
  buildWireMessages,
  canSend,
  deepThinkingAllowed,
  effectiveThinkingMode,
  overAttachmentBudget,
  storedThinkingMode,
  systemBlock,
  userMessageContent,
} from './request';

let seq = 0;
function msg(role: ChatMessage['role'], content: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  seq += 1;
  return { id: `m${seq}`, role, content, timestamp: seq, ...extra };
}

function conversation(count: number, leadingSystem: boolean): ChatMessage[] {
  const out: ChatMessage[] = leadingSystem ? [msg('system', 'Be brief.')] : [];
  while (out.length < count) out.push(msg(out.length % 2 ? 'user' : 'assistant', `turn ${out.length}`));
  return out;
}

const QUICK_BLOCK =
  '请仅使用简体中文回复。不要输出英文提示语、系统指令文本或“思考过程/指令标签”等内容。\n\n' +
  '【快速】直接给出结论，少铺垫；必要时简短分点。严禁输出“思考过程”标题或中间推理草稿。\n' +
  '请使用 Markdown 排版（标题、列表、**粗体**、`行内代码`、代码块、表格等）。';

describe('message window', () => {
  it.each([
    { name: '120 messages led by a system message keep it and the last 95', count: 120, system: true, sentTurns: 95, firstKept: 'turn 25' },
    { name: '120 messages without a system message keep the last 96', count: 120, system: false, sentTurns: 96, firstKept: 'turn 24' },
    { name: 'a short conversation is sent whole', count: 5, system: true, sentTurns: 4, firstKept: 'turn 1' },
  ])('$name', ({ count, system, sentTurns, firstKept }) => {
    const convo = conversation(count, system);
    const wire = buildWireMessages(convo, 'quick', '');
    expect(wire[0].role).toBe('system');
    expect(wire.length).toBe(sentTurns + 1);
    expect(wire[1].content).toBe(firstKept);
    expect(wire[wire.length - 1].content).toBe(convo[convo.length - 1].content);
    if (system) expect(wire[0].content.startsWith('Be brief.\n\n')).toBe(true);
  });
});

describe('system block', () => {
  it('is the first message when the conversation has no system message', () => {
    const wire = buildWireMessages([msg('user', 'hi')], 'quick', '');
    expect(wire).toEqual([
      { role: 'system', content: QUICK_BLOCK },
      { role: 'user', content: 'hi' },
    ]);
  });

  it('follows an existing system message after a blank line', () => {
    const wire = buildWireMessages([msg('system', 'Be brief.'), msg('user', 'hi')], 'quick', '');
    expect(wire[0].content).toBe(`Be brief.\n\n${QUICK_BLOCK}`);
    expect(wire.filter((m) => m.role === 'system')).toHaveLength(1);
  });

  it.each([
    ['standard', '回答宜结构清晰、有理有据，只输出最终答案正文。'],
    ['deep', '【深度】可先进行内部分析，但最终仅输出对用户可见的结论正文；可对比方案、举例说明。'],
  ] as const)('carries the %s mode text before the Markdown line', (mode, text) => {
    expect(systemBlock(mode)).toContain(`\n\n${text}\n请使用 Markdown`);
  });

  it.each([
    { name: 'goes before the block', prompt: '  You are a tutor.  ', lead: [] as ChatMessage[], expected: `You are a tutor.\n\n${QUICK_BLOCK}` },
    { name: 'goes before an existing system message', prompt: 'You are a tutor.', lead: [msg('system', 'Be brief.')], expected: `You are a tutor.\n\nBe brief.\n\n${QUICK_BLOCK}` },
    { name: 'is left out when blank', prompt: ' \n ', lead: [], expected: QUICK_BLOCK },
    {
      name: 'loses its leaking lines',
      prompt: 'Thinking Process:\n  Be kind.  \n\nContext: none\nAnswer in verse.',
      lead: [],
      expected: `Be kind.\nAnswer in verse.\n\n${QUICK_BLOCK}`,
    },
  ])('the user system message $name', ({ prompt, lead, expected }) => {
    const wire = buildWireMessages([...lead, msg('user', 'hi')], 'quick', prompt);
    expect(wire[0]).toEqual({ role: 'system', content: expected });
    expect(wire.slice(1).map((m) => m.role)).toEqual(['user']);
  });
});

describe('attachments on the wire', () => {
  const file = { id: 'a1', kind: 'image' as const, mimeType: 'image/jpeg', dataBase64: 'AAAA', name: 'cat.jpg' };
  const unnamed = { id: 'a2', kind: 'document' as const, mimeType: 'text/plain', dataBase64: 'QQ==' };

  it('go only with the last user message', () => {
    const wire = buildWireMessages(
      [msg('user', 'first', { attachments: [file] }), msg('assistant', 'ok'), msg('user', 'second', { attachments: [file, unnamed] }), msg('assistant', '')],
      'quick',
      '',
    );
    expect(wire.map((m) => m.files)).toEqual([
      undefined,
      undefined,
      undefined,
      [
        { kind: 'image', mime: 'image/jpeg', data: 'AAAA', name: 'cat.jpg' },
        { kind: 'document', mime: 'text/plain', data: 'QQ==' },
      ],
      undefined,
    ]);
  });

  it('are not carried forward from an earlier user message', () => {
    const wire = buildWireMessages([msg('user', 'first', { attachments: [file] }), msg('assistant', 'ok'), msg('user', 'second')], 'quick', '');
    expect(wire.some((m) => m.files)).toBe(false);
  });

  it('are refused over 48 MiB of decoded bytes', () => {
    const b64Length = (ATTACHMENT_BUDGET_BYTES / 3) * 4;
    const exact = { ...file, dataBase64: 'A'.repeat(b64Length) };
    expect(overAttachmentBudget([exact])).toBe(false);
    expect(overAttachmentBudget([exact, { ...file, dataBase64: 'AAAA' }])).toBe(true);
  });
});

describe('thinking mode', () => {
  it.each([
    ['quick', 'quick'],
    ['standard', 'standard'],
    ['deep', 'deep'],
    ['Deep', 'quick'],
    ['fast', 'quick'],
    ['', 'quick'],
    [null, 'quick'],
  ] as const)('a stored %j means %s', (raw, mode) => {
    expect(storedThinkingMode(raw)).toBe(mode);
  });

  it.each([
    { name: 'a profile with deep thinking off', read: { success: true, data: { deepThinkingEnabled: false } }, allowed: false },
    { name: 'a profile with deep thinking on', read: { success: true, data: { deepThinkingEnabled: true } }, allowed: true },
    { name: 'no stored profile', read: { success: true, data: null }, allowed: true },
    { name: 'a failed read', read: { success: false, error: 'boom' }, allowed: true },
  ])('$name: deep allowed = $allowed', ({ read, allowed }) => {
    expect(deepThinkingAllowed(read)).toBe(allowed);
    expect(effectiveThinkingMode('deep', allowed)).toBe(allowed ? 'deep' : 'standard');
    expect(effectiveThinkingMode('quick', allowed)).toBe('quick');
  });

  it('a stored deep mode refused by the profile is sent as standard with the standard block', () => {
    const request = buildStreamRequest({
      conversation: [msg('user', 'hi')],
      modelId: 'org/m',
      chosenMode: storedThinkingMode('deep'),
      deepAllowed: deepThinkingAllowed({ success: true, data: { deepThinkingEnabled: false } }),
      systemPrompt: '',
      maxTokens: 512,
      uiLang: 'en',
      traceId: 't-1',
    });
    expect(request.thinkingMode).toBe('standard');
    expect(request.messages[0].content).toBe(systemBlock('standard'));
    expect(request).toMatchObject({ modelId: 'org/m', maxTokensOverride: 512, uiLang: 'en', traceId: 't-1' });
  });

  it('asks for Chinese replies whatever the UI language', () => {
    for (const uiLang of ['en', 'zh-CN']) {
      const request = buildStreamRequest({
        conversation: [msg('user', 'hi')],
        modelId: 'm',
        chosenMode: 'quick',
        deepAllowed: true,
        systemPrompt: '',
        maxTokens: 64,
        uiLang,
        traceId: 't',
      });
      expect(request.messages[0].content.startsWith('请仅使用简体中文回复。')).toBe(true);
    }
  });
});

describe('sending', () => {
  it.each([
    { name: 'text', input: '  hello ', attachments: 0, content: 'hello' },
    { name: 'attachments only', input: '   ', attachments: 2, content: '请根据附件作答或摘要。' },
    { name: 'nothing', input: ' \n', attachments: 0, content: null },
  ])('$name', ({ input, attachments, content }) => {
    expect(userMessageContent(input, attachments)).toBe(content);
    expect(canSend({ chatModel: 'm', generating: false, input, attachmentCount: attachments })).toBe(content !== null);
  });

  it.each([
    { name: 'without a chat model', chatModel: null, generating: false },
    { name: 'while generating', chatModel: 'm', generating: true },
  ])('is disabled $name', ({ chatModel, generating }) => {
    expect(canSend({ chatModel, generating, input: 'hi', attachmentCount: 1 })).toBe(false);
  });
});
