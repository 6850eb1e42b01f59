import { describe, expect, it } from 'vitest';

import { Channel } from './channel';
import { TOKEN_HEADER, createDevTransport } from './dev';

// A fetch that answers every request with the given status and body chunks
// (texts, or raw bytes that may end inside a character).
function fakeFetch(status: number, chunks: Array<string | Uint8Array>) {
  const requests: Array<{ url: string; init?: RequestInit }> = [];
  const encoder = new TextEncoder();
  const fetchImpl = async (url: string, init?: RequestInit) => {
    requests.push({ url, init });
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        for (const c of chunks) controller.enqueue(typeof c === 'string' ? encoder.encode(c) : c);
        controller.close();
      },
    });
    return new Response(body, { status });
  };
  return { requests, fetchImpl };
}

describe('dev bridge calls', () => {
  it('sends the token and the call, delivers channel lines, then answers the final value', async () => {
    const body =
      '{"channel":0,"message":{"delta":"你好"}}\n{"channel":1,"message":{"delta":"!"}}\n{"ok":true,"value":"done"}\n';
    const { requests, fetchImpl } = fakeFetch(200, [body.slice(0, 17), body.slice(17, 50), body.slice(50)]);
    const got: unknown[] = [];
    const channel = new Channel((m) => got.push(m));
    const transport = createDevTransport('http://127.0.0.1:5000', 'tok', fetchImpl);

    await expect(transport.invoke('chat_completion_stream', { modelId: 'm', channel })).resolves.toBe('done');
    expect(got).toEqual([{ delta: '你好' }, { delta: '!' }]);
    expect(requests).toHaveLength(1);
    expect(requests[0].url).toBe('http://127.0.0.1:5000/invoke');
    expect(requests[0].init?.method).toBe('POST');
    expect((requests[0].init?.headers as Record<string, string>)[TOKEN_HEADER]).toBe('tok');
    expect(JSON.parse(requests[0].init?.body as string)).toEqual({
      cmd: 'chat_completion_stream',
      args: { modelId: 'm', channel: { __channel: channel.id } },
    });
  });

  it('reads a line whose multi-byte character is cut between chunks', async () => {
    const bytes = new TextEncoder().encode('{"ok":true,"value":"欢迎使用 Norvix。"}\n');
    // Bytes 20 to 22 are "欢": the second chunk holds only its first byte.
    const { fetchImpl } = fakeFetch(200, [bytes.slice(0, 20), bytes.slice(20, 21), bytes.slice(21)]);
    await expect(createDevTransport('http://h', 't', fetchImpl).invoke('greet', {})).resolves.toBe(
      '欢迎使用 Norvix。',
    );
  });

  const failures: Array<{ name: string; status: number; chunks: string[]; value: unknown }> = [
    {
      name: 'an application error object intact',
      status: 200,
      chunks: ['{"ok":false,"value":{"Internal":"not available"}}\n'],
      value: { Internal: 'not available' },
    },
    { name: 'a text error', status: 200, chunks: ['{"ok":false,"value":"bad args"}'], value: 'bad args' },
    {
      name: 'a refused token',
      status: 401,
      chunks: ['bad token'],
      value: 'the dev bridge refused the call (HTTP 401): bad token',
    },
    {
      name: 'a body that ends without an answer',
      status: 200,
      chunks: ['{"channel":0,"message":1}\n'],
      value: 'the dev bridge ended greet without an answer',
    },
  ];
  it.each(failures)('rejects with $name', async ({ status, chunks, value }) => {
    const { fetchImpl } = fakeFetch(status, chunks);
    await expect(createDevTransport('http://h', 't', fetchImpl).invoke('greet', { name: 'x' })).rejects.toEqual(
      value,
    );
  });
});

describe('dev bridge events', () => {
  it('follows the event stream with the token and hands each event to its listeners', async () => {
    const { requests, fetchImpl } = fakeFetch(200, [
      '{"event":"perf-load-progress","payload":{"done":1}}\n{"event":"other","payload":2}\n',
      '{"event":"perf-load-progress","payload":{"done":2}}\n',
    ]);
    const transport = createDevTransport('http://h', 'tok', fetchImpl);
    const got: unknown[] = [];
    await transport.listen('perf-load-progress', (p) => got.push(p));
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(requests.map((r) => r.url)).toEqual(['http://h/events']);
    expect((requests[0].init?.headers as Record<string, string>)[TOKEN_HEADER]).toBe('tok');
    expect(got).toEqual([{ done: 1 }, { done: 2 }]);
  });
});
