// The page's way to the core. Inside the desktop window calls go through its
// script message handler; a page served over http by the test builds' dev
// bridge (token in the URL fragment "#bridgeToken=…") calls that bridge; with
// neither, every call fails with BRIDGE_UNAVAILABLE.

import { createDevTransport } from './dev';
import { type MessageHandler, type PageHooks, createWindowTransport } from './window';
import type { Args, Transport, Unlisten } from './types';

export { Channel } from './channel';
export type { Args, Transport, Unlisten } from './types';

export const BRIDGE_UNAVAILABLE =
  'The Norvix command bridge is not available: open this page in the Norvix window / ' +
  'Norvix 命令桥不可用：请在 Norvix 窗口中打开此页面';

// sessionStorage key of the dev bridge's token.
export const DEV_TOKEN_KEY = 'norvix-dev-bridge-token';

// The parts of the page's global object the bridge looks at.
export interface BridgeHost {
  webkit?: { messageHandlers?: { norvix?: MessageHandler } };
  location?: { protocol: string; origin: string; hash: string };
  sessionStorage?: Pick<Storage, 'getItem' | 'setItem'>;
  fetch?: (input: string, init?: RequestInit) => Promise<Response>;
  __NORVIX__?: PageHooks;
}

function tokenFromHash(hash: string): string | null {
  return new URLSearchParams(hash.replace(/^#/, '')).get('bridgeToken') || null;
}

// The window when its handler is there, else the dev bridge when the page came
// over http with a token, else none.
export function chooseTransport(host: BridgeHost): Transport | null {
  const handler = host.webkit?.messageHandlers?.norvix;
  if (handler) return createWindowTransport(handler, host);
  const location = host.location;
  if (!location || (location.protocol !== 'http:' && location.protocol !== 'https:') || !host.fetch) return null;
  const token = tokenFromHash(location.hash) ?? host.sessionStorage?.getItem(DEV_TOKEN_KEY) ?? null;
  if (!token) return null;
  host.sessionStorage?.setItem(DEV_TOKEN_KEY, token);
  return createDevTransport(location.origin, token, host.fetch.bind(host));
}

let current: Transport | null | undefined;

function transport(): Transport | null {
  if (current === undefined) current = chooseTransport(globalThis as BridgeHost);
  return current;
}

export function hasBridge(): boolean {
  return transport() !== null;
}

// Resolves with the command's value or rejects with its error value.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const t = transport();
  if (!t) return Promise.reject(BRIDGE_UNAVAILABLE);
  return t.invoke(cmd, args) as Promise<T>;
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const t = transport();
  if (!t) return Promise.reject(BRIDGE_UNAVAILABLE);
  return t.listen(event, handler);
}
