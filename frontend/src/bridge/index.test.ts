import { describe, expect, it } from 'vitest';

import { BRIDGE_UNAVAILABLE, type BridgeHost, DEV_TOKEN_KEY, chooseTransport, invoke, listen } from './index';

function storage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
  };
}

const handler = { postMessage: async () => ({ ok: true, value: null, channelCount: 0 }) };

describe('transport choice', () => {
  const cases: Array<{
    name: string;
    webkit?: boolean;
    protocol?: string;
    hash?: string;
    stored?: string;
    kind: 'window' | 'dev' | null;
    token?: string;
  }> = [
    { name: 'the window handler', webkit: true, protocol: 'norvix:', kind: 'window' },
    { name: 'the window handler over a dev bridge token', webkit: true, protocol: 'http:', hash: '#bridgeToken=t', kind: 'window' },
    { name: 'http with a token fragment', protocol: 'http:', hash: '#bridgeToken=t1', kind: 'dev', token: 't1' },
    { name: 'a fragment token over a stored one', protocol: 'http:', hash: '#bridgeToken=t1', stored: 't0', kind: 'dev', token: 't1' },
    { name: 'a token kept from before', protocol: 'http:', hash: '', stored: 't2', kind: 'dev', token: 't2' },
    { name: 'https with a token', protocol: 'https:', hash: '#x=1&bridgeToken=t3', kind: 'dev', token: 't3' },
    { name: 'http without a token', protocol: 'http:', hash: '#other=1', kind: null },
    { name: 'an empty token', protocol: 'http:', hash: '#bridgeToken=', kind: null },
    { name: 'the app scheme without the window handler', protocol: 'norvix:', kind: null },
    { name: 'a file page with a token', protocol: 'file:', hash: '#bridgeToken=t', kind: null },
  ];
  it.each(cases)('$name', async ({ webkit, protocol, hash, stored, kind, token }) => {
    const requests: Array<{ url: string; init?: RequestInit }> = [];
    const session = storage(stored ? { [DEV_TOKEN_KEY]: stored } : {});
    const host: BridgeHost = {
      location: { protocol: protocol ?? 'http:', origin: 'http://127.0.0.1:4000', hash: hash ?? '' },
      sessionStorage: session,
      fetch: async (url, init) => {
        requests.push({ url, init });
        return new Response('{"ok":true,"value":"hi"}\n');
      },
    };
    if (webkit) host.webkit = { messageHandlers: { norvix: handler } };
    const transport = chooseTransport(host);
    expect(transport?.kind ?? null).toBe(kind);
    if (kind === 'window') expect(typeof host.__NORVIX__?.channel).toBe('function');
    if (kind === 'dev') {
      expect(session.items.get(DEV_TOKEN_KEY)).toBe(token);
      await expect(transport!.invoke('greet', { name: 'n' })).resolves.toBe('hi');
      expect(requests[0].url).toBe('http://127.0.0.1:4000/invoke');
      expect((requests[0].init?.headers as Record<string, string>)['X-Norvix-Token']).toBe(token);
    }
  });
});

describe('without a bridge', () => {
  it('rejects every call and every listen with the bridge error', async () => {
    await expect(invoke('greet', { name: 'n' })).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(invoke('plugin:app|version')).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(listen('mlx-bootstrap-progress', () => {})).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});
