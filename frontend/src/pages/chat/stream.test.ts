import { describe, expect, it } from 'vitest';

import { createClient } from '../../api/client';
import { findChannel } from '../../bridge/channel';
import { dictionaries, translate } from '../../i18n';
import type { ChatMessage } from './message';
import { buildStreamRequest } from './request';
import { type ChatStreamEvent, type StreamState, applyStreamEvent, applyStreamEvents, beginTurn, finishStreamCall, messagesBefore } from './stream';

// Renders a key with its parameters so the tests see which text was chosen.
const t = (key: string, params?: Record<string, string | number>) => (params ? `${key}${JSON.stringify(params)}` : key);

const user: ChatMessage = { id: 'u1', role: 'user', content: 'hi', timestamp: 1 };

function run(state: StreamState, events: ChatStreamEvent[]) {
  const { notices, ...after } = applyStreamEvents(state, events, t);
  return { state: after, notices };
}

const closing: ChatStreamEvent = {
  done: true,
  promptTokensEst: 12,
  completionTokensEst: 3,
  totalTokensEst: 15,
  durationMs: 250,
  maxTokens: 1024,
  firstTokenMs: 40,
  finishReason: 'stop',
  generationTps: 20.5,
};

describe('stream events', () => {
  it('write deltas into the send\'s message and attach the closing statistics', () => {
    const { state } = run(beginTurn([user], 'a1', 2), [{ delta: 'Hel', done: false }, { delta: 'lo', done: false }, closing]);
    expect(state.messages).toEqual([
      user,
      {
        id: 'a1',
        role: 'assistant',
        content: 'Hello',
        timestamp: 2,
        stats: { promptTokensEst: 12, completionTokensEst: 3, totalTokensEst: 15, durationMs: 250, maxTokens: 1024, firstTokenMs: 40, finishReason: 'stop', generationTps: 20.5 },
      },
    ]);
    expect(state.turn?.closed).toBe(true);
  });

  it('a stream of only done leaves the empty-answer text', () => {
    const { state, notices } = run(beginTurn([user], 'a1', 2), [{ done: true }]);
    expect(state.messages[1].content).toBe('chat.emptyAnswer');
    expect(state.messages[1].stats).toBeUndefined();
    expect(notices).toEqual([]);
    const finished = finishStreamCall(state, { kind: 'returned', success: true }, t);
    expect(finished.messages[1].content).toBe('chat.emptyAnswer');
    expect(finished.notices).toEqual([]);
  });

  it('whitespace deltas do not count as a visible answer', () => {
    const { state } = run(beginTurn([user], 'a1', 2), [{ delta: ' \n', done: false }, { done: true }]);
    expect(state.messages[1].content).toBe('chat.emptyAnswer');
  });

  it('each error event is shown, its code goes into the empty-answer text, and the failed call adds nothing', () => {
    const { state, notices } = run(beginTurn([user], 'a1', 2), [
      { done: false, error: 'ipc_error|worker died', errorCode: 'ipc_error' },
      { done: true, error: 'ipc_error|worker died', errorCode: 'ipc_error', durationMs: 90, maxTokens: 1024 },
    ]);
    // The worker's code becomes the page's words; its English message does not show.
    const shown = { kind: 'error', title: { key: 'chat.toast.genFailed' }, message: 'app.workerError.ipc_error' };
    expect(notices).toEqual([shown, shown]);
    expect(state.messages[1].content).toBe('chat.emptyAnswerWithCode{"code":"ipc_error"}');
    expect(state.messages[1].stats).toBeUndefined();
    const finished = finishStreamCall(state, { kind: 'returned', success: false, error: 'ipc_error|worker died' }, t);
    expect(finished.notices).toEqual([]);
  });

  // The core's answer when the model was unloaded while it answered.
  const unloaded = 'model_not_loaded|模型已被卸载，不再加载；请重新加载后再试 / the model was unloaded and is no longer loaded; load it again to use it';
  const unloadedNotice = { kind: 'info', title: { key: 'chat.toast.modelUnloaded' }, messageRef: { key: 'chat.toast.modelUnloadedDetail' } };

  it('a reply cut by an unload says so, as a stopped load does, not as a failure to retry', () => {
    const { state, notices } = run(beginTurn([user], 'a1', 2), [{ done: true, error: unloaded, errorCode: 'model_not_loaded' }]);
    expect(notices).toEqual([unloadedNotice]);
    expect(state.messages[1].content).toBe('chat.unloadedAnswer');
    expect(finishStreamCall(state, { kind: 'returned', success: false, error: unloaded }, t).notices).toEqual([]);
    // Text already shown stays; the notice still says why it ended.
    const partial = run(beginTurn([user], 'a1', 2), [{ delta: 'Half', done: false }, { done: true, error: unloaded, errorCode: 'model_not_loaded' }]);
    expect(partial.state.messages[1].content).toBe('Half');
    expect(partial.notices).toEqual([unloadedNotice]);
    // The command failing that way before any event.
    const early = finishStreamCall(beginTurn([user], 'a1', 2), { kind: 'returned', success: false, error: unloaded }, t);
    expect(early.messages[1].content).toBe('chat.unloadedAnswer');
    expect(early.notices).toEqual([unloadedNotice]);
  });

  it.each([
    ['en', 'Model unloaded', 'The model was unloaded before it finished answering; load it again to go on chatting', 'No answer: the model was unloaded before it finished.'],
    ['zh-CN', '模型已卸载', '模型在回答完成前已被卸载；重新加载后即可继续对话', '没有回答：模型在回答完成前已被卸载。'],
  ] as const)('in %s the unloaded reply reads in the window\'s language only', (locale, title, detail, bubble) => {
    const tr = (key: string, params?: Record<string, string | number>) => translate(dictionaries, locale, key, params);
    const { messages, notices } = applyStreamEvents(beginTurn([user], 'a1', 2), [{ done: true, error: unloaded, errorCode: 'model_not_loaded' }], tr);
    expect(tr(notices[0].title.key)).toBe(title);
    expect(tr(notices[0].messageRef?.key ?? '')).toBe(detail);
    expect(messages[1].content.startsWith(bubble)).toBe(true);
    expect(messages[1].content).not.toContain(locale === 'en' ? '模型' : 'unloaded');
  });

  it('cleans leaked reasoning when the reply closes', () => {
    const { state } = run(beginTurn([user], 'a1', 2), [{ delta: 'Thinking Process:\n', done: false }, { delta: '# 结论\n是的。', done: false }, { done: true }]);
    expect(state.messages[1].content).toBe('# 结论\n是的。');
  });

  it('ignores events after the closing one', () => {
    const { state } = run(beginTurn([user], 'a1', 2), [{ delta: 'A', done: false }, { done: true }, { delta: 'B', done: false }]);
    expect(state.messages[1].content).toBe('A');
  });
});

describe('stream routing while the conversation changes', () => {
  it('keeps writing into the send\'s message when messages are added after it', () => {
    let state = beginTurn([user], 'a1', 2);
    state = run(state, [{ delta: 'first ', done: false }]).state;
    const other: ChatMessage = { id: 'a0', role: 'assistant', content: 'older reply', timestamp: 3 };
    state = { ...state, messages: [...state.messages, other] };
    state = run(state, [{ delta: 'second', done: false }, { done: true }]).state;
    expect(state.messages.map((m) => [m.id, m.content])).toEqual([
      ['u1', 'hi'],
      ['a1', 'first second'],
      ['a0', 'older reply'],
    ]);
  });

  it.each([
    { name: 'the conversation is cleared', change: () => [] as ChatMessage[] },
    {
      name: 'the message is deleted while an earlier reply stays',
      change: (): ChatMessage[] => [{ id: 'a0', role: 'assistant', content: 'older reply', timestamp: 0 }, user],
    },
    {
      name: 'an edit removes the message and a new send begins',
      change: (): ChatMessage[] => [...messagesBefore([user], 'u1'), { id: 'u2', role: 'user', content: 'again', timestamp: 5 }, { id: 'a2', role: 'assistant', content: '', timestamp: 5 }],
    },
  ])('drops every event after $name', ({ change }) => {
    let state = beginTurn([user], 'a1', 2);
    state = run(state, [{ delta: 'partial', done: false }]).state;
    const changed = change();
    state = { ...state, messages: changed };
    const after = run(state, [{ delta: 'late', done: false }, { done: false, error: 'boom', errorCode: 'x' }, { done: true }]);
    expect(after.state.messages).toEqual(changed);
    expect(after.notices).toEqual([]);
    expect(finishStreamCall(after.state, { kind: 'returned', success: true }, t).messages).toEqual(changed);
  });
});

describe('the command\'s answer', () => {
  it.each([
    {
      name: 'success without any event',
      outcome: { kind: 'returned', success: true } as const,
      content: 'chat.emptyAnswer',
      notices: [],
    },
    {
      name: 'a failure before the stream began',
      outcome: { kind: 'returned', success: false, error: 'request too large' } as const,
      content: 'chat.emptyAnswer',
      notices: [{ kind: 'error', title: { key: 'chat.toast.genFailed' }, message: 'request too large' }],
    },
    {
      name: 'a failure without an error text',
      outcome: { kind: 'returned', success: false } as const,
      content: 'chat.emptyAnswer',
      notices: [{ kind: 'error', title: { key: 'chat.toast.genFailed' }, messageRef: { key: 'chat.toast.noContent' } }],
    },
    {
      name: 'a picture refused for a text model: one message, in the page\'s words',
      outcome: { kind: 'returned', success: false, error: "model_capability_mismatch: model 'org/text-7b' does not support image/audio/video input" } as const,
      content: 'chat.refusedMedia{"model":"org/text-7b"}',
      notices: [],
    },
    {
      name: 'a refusal whose text names no model',
      outcome: { kind: 'returned', success: false, error: '参数错误: model_capability_mismatch' } as const,
      content: 'chat.refusedMediaNoName',
      notices: [],
    },
    {
      name: 'an exception',
      outcome: { kind: 'threw' } as const,
      content: '',
      notices: [{ kind: 'error', title: { key: 'chat.toast.sendFailed' }, messageRef: { key: 'chat.toast.sendFailedMsg' } }],
    },
  ])('$name', ({ outcome, content, notices }) => {
    const finished = finishStreamCall(beginTurn([user], 'a1', 2), outcome, t);
    expect(finished.turn).toBeNull();
    expect(finished.messages[1].content).toBe(content);
    expect(finished.notices).toEqual(notices);
  });

  it('leaves a visible reply alone', () => {
    const { state } = run(beginTurn([user], 'a1', 2), [{ delta: 'Hi', done: false }]);
    expect(finishStreamCall(state, { kind: 'returned', success: true }, t).messages[1].content).toBe('Hi');
  });
});

describe('a send through the command client', () => {
  it('carries the built request and turns a done-only stream into the empty-answer text', async () => {
    const conversation: ChatMessage[] = [
      { id: 'u0', role: 'user', content: 'look', timestamp: 0, attachments: [{ id: 'f', kind: 'image', mimeType: 'image/jpeg', dataBase64: 'AAAA', name: 'a.jpg' }] },
      { id: 'a0', role: 'assistant', content: 'ok', timestamp: 0 },
      { id: 'u1', role: 'user', content: 'again', timestamp: 1, attachments: [{ id: 'g', kind: 'document', mimeType: 'text/plain', dataBase64: 'QQ==' }] },
    ];
    const sent: Array<Record<string, unknown>> = [];
    const client = createClient(async (cmd, args) => {
      sent.push({ cmd, ...args });
      const channel = findChannel(args);
      channel?.receive(0, { done: true });
      return null;
    });
    let state = beginTurn(conversation, 'a1', 2);
    const request = buildStreamRequest({
      conversation,
      modelId: 'org/tiny',
      chosenMode: 'deep',
      deepAllowed: false,
      systemPrompt: '',
      maxTokens: 128,
      uiLang: 'en',
      traceId: 'trace-1',
    });
    const answer = await client.chatCompletionStream<ChatStreamEvent>(request, (event) => {
      const next = applyStreamEvent(state, event, t);
      state = { messages: next.messages, turn: next.turn };
    });
    const finished = finishStreamCall(state, { kind: 'returned', success: answer.success, error: answer.error }, t);

    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ cmd: 'chat_completion_stream', modelId: 'org/tiny', thinkingMode: 'standard', maxTokensOverride: 128, uiLang: 'en', traceId: 'trace-1' });
    const wire = sent[0].messages as Array<{ role: string; files?: unknown[] }>;
    expect(wire.map((m) => [m.role, m.files?.length ?? 0])).toEqual([
      ['system', 0],
      ['user', 0],
      ['assistant', 0],
      ['user', 1],
    ]);
    expect(finished.messages.map((m) => m.content)).toEqual(['look', 'ok', 'again', 'chat.emptyAnswer']);
    expect(finished.notices).toEqual([]);
  });
});
