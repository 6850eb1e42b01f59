import { describe, expect, it } from 'vitest';

import { Channel } from './channel';
import { type MessageHandler, type PageHooks, type WindowCall, createWindowTransport } from './window';

interface Pending {
  call: WindowCall;
  resolve: (reply: unknown) => void;
  reject: (reason: unknown) => void;
}

// A message handler whose replies the test gives by hand.
function fakeWindow() {
  const pending: Pending[] = [];
  const handler: MessageHandler = {
    postMessage: (call) => new Promise((resolve, reject) => pending.push({ call, resolve, reject })),
  };
  const host: { __NORVIX__?: PageHooks } = {};
  const transport = createWindowTransport(handler, host);
  return { pending, hooks: () => host.__NORVIX__!, transport };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

// Tracks whether a promise has settled and how.
function watch<T>(promise: Promise<T>) {
  const state: { settled: boolean; ok?: boolean; value?: unknown } = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, ok: true, value }),
    (value) => Object.assign(state, { settled: true, ok: false, value }),
  );
  return state;
}

describe('window transport replies', () => {
  const cases: Array<{ name: string; reply?: unknown; failure?: unknown; ok: boolean; value: unknown }> = [
    { name: 'a value', reply: { ok: true, value: { ids: [1, 2] }, channelCount: 0 }, ok: true, value: { ids: [1, 2] } },
    { name: 'null', reply: { ok: true, value: null, channelCount: 0 }, ok: true, value: null },
    {
      name: 'an application error object intact',
      reply: { ok: false, value: { NotFound: 'Model x not found' }, channelCount: 0 },
      ok: false,
      value: { NotFound: 'Model x not found' },
    },
    {
      name: 'a text error',
      reply: { ok: false, value: 'invalid args `name` for command `greet`', channelCount: 0 },
      ok: false,
      value: 'invalid args `name` for command `greet`',
    },
    { name: 'a failed post as its message', failure: new Error('handler gone'), ok: false, value: 'handler gone' },
    { name: 'a reply without a result', reply: 'garbage', ok: false, value: 'the window answered greet without a result' },
  ];
  it.each(cases)('$name', async ({ reply, failure, ok, value }) => {
    const w = fakeWindow();
    const state = watch(w.transport.invoke('greet', { name: 'A "quoted" </script>\n名字' }));
    await settle();
    expect(w.pending).toHaveLength(1);
    expect(w.pending[0].call).toEqual({ cmd: 'greet', args: { name: 'A "quoted" </script>\n名字' } });
    if (failure) w.pending[0].reject(failure);
    else w.pending[0].resolve(reply);
    await settle();
    expect(state).toEqual({ settled: true, ok, value });
  });
});

describe('window transport replies as JSON text', () => {
  it('parses the text and keeps the order of the members', async () => {
    const w = fakeWindow();
    const answer = w.transport.invoke('get_batch_stats', {});
    await settle();
    w.pending[0].resolve('{"ok":true,"value":{"total_requests":2,"avg_latency_ms":1.5},"channelCount":0}');
    const value = (await answer) as Record<string, unknown>;
    expect(Object.keys(value)).toEqual(['total_requests', 'avg_latency_ms']);
    expect(value).toEqual({ total_requests: 2, avg_latency_ms: 1.5 });
  });
});

describe('window transport channels', () => {
  it('posts the channel id and settles only after channelCount messages, delivered in order', async () => {
    const w = fakeWindow();
    const got: unknown[] = [];
    const channel = new Channel((m) => got.push(m));
    const state = watch(w.transport.invoke('chat_completion_stream', { modelId: 'm', channel }));
    await settle();
    const { call, resolve } = w.pending[0];
    expect(call).toEqual({
      cmd: 'chat_completion_stream',
      args: { modelId: 'm', channel: { __channel: channel.id } },
      channel: channel.id,
    });

    w.hooks().channel(channel.id, 1, 'b');
    w.hooks().channel(channel.id + 1000, 0, 'for another call');
    resolve({ ok: true, value: 'done', channelCount: 3 });
    await settle();
    expect(got).toEqual([]);
    expect(state.settled).toBe(false);

    w.hooks().channel(channel.id, 0, 'a');
    w.hooks().channel(channel.id, 0, 'a again');
    await settle();
    expect(got).toEqual(['a', 'b']);
    expect(state.settled).toBe(false);

    w.hooks().channel(channel.id, 2, 'c');
    await settle();
    expect(got).toEqual(['a', 'b', 'c']);
    expect(state).toEqual({ settled: true, ok: true, value: 'done' });

    // The call is over: later messages reach nobody.
    w.hooks().channel(channel.id, 3, 'late');
    expect(got).toEqual(['a', 'b', 'c']);
  });

  it('rejects after the messages sent before the error', async () => {
    const w = fakeWindow();
    const got: unknown[] = [];
    const channel = new Channel((m) => got.push(m));
    const state = watch(w.transport.invoke('chat_completion_stream', { channel }));
    await settle();
    w.pending[0].resolve({ ok: false, value: { Inference: 'worker died' }, channelCount: 1 });
    await settle();
    expect(state.settled).toBe(false);
    w.hooks().channel(channel.id, 0, { delta: 'x' });
    await settle();
    expect(got).toEqual([{ delta: 'x' }]);
    expect(state).toEqual({ settled: true, ok: false, value: { Inference: 'worker died' } });
  });
});

describe('window transport events', () => {
  it('asks the window once per event name and hands events to the listeners of that name', async () => {
    const w = fakeWindow();
    const first: unknown[] = [];
    const second: unknown[] = [];
    const listening = w.transport.listen('mlx-bootstrap-progress', (p) => first.push(p));
    await settle();
    expect(w.pending.map((p) => p.call)).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'mlx-bootstrap-progress' } },
    ]);
    w.pending[0].resolve({ ok: true, value: null, channelCount: 0 });
    const unlisten = await listening;
    await w.transport.listen('mlx-bootstrap-progress', (p) => second.push(p));
    expect(w.pending).toHaveLength(1);

    w.hooks().event('mlx-bootstrap-progress', { percent: 5 });
    w.hooks().event('perf-load-progress', { done: 1 });
    unlisten();
    w.hooks().event('mlx-bootstrap-progress', { percent: 9 });
    expect(first).toEqual([{ percent: 5 }]);
    expect(second).toEqual([{ percent: 5 }, { percent: 9 }]);
  });
});
