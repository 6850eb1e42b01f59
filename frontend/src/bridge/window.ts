// Calls through the desktop window: the script message handler "norvix"
// answers each posted call with {ok, value, channelCount} as JSON text (so the
// value keeps the order of its members); the core reaches the
// page through window.__NORVIX__.channel(id, index, message) and
// window.__NORVIX__.event(name, payload).

import { Channel, findChannel } from './channel';
import { type Args, type Transport, type Unlisten, errorText } from './types';

export interface WindowCall {
  cmd: string;
  args: unknown;
  channel?: number;
}

export interface MessageHandler {
  postMessage(call: WindowCall): Promise<unknown>;
}

// The functions the core calls in the page.
export interface PageHooks {
  channel(id: number, index: number, message: unknown): void;
  event(name: string, payload: unknown): void;
}

interface WindowReply {
  ok: boolean;
  value: unknown;
  channelCount: number;
}

function isReply(reply: unknown): reply is WindowReply {
  if (typeof reply !== 'object' || reply === null) return false;
  const r = reply as Partial<WindowReply>;
  return typeof r.ok === 'boolean' && (r.channelCount === undefined || Number.isInteger(r.channelCount));
}

// The reply as sent: JSON text is parsed, anything else taken as it is.
function readReply(reply: unknown): unknown {
  if (typeof reply !== 'string') return reply;
  try {
    return JSON.parse(reply);
  } catch {
    return undefined;
  }
}

export function createWindowTransport(handler: MessageHandler, host: { __NORVIX__?: PageHooks }): Transport {
  const channels = new Map<number, Channel>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  host.__NORVIX__ = {
    channel(id, index, message) {
      channels.get(id)?.receive(index, message);
    },
    event(name, payload) {
      for (const listener of [...(listeners.get(name) ?? [])]) listener(payload);
    },
  };

  async function invoke(cmd: string, args: Args): Promise<unknown> {
    const channel = findChannel(args);
    if (channel) channels.set(channel.id, channel);
    try {
      let reply: unknown;
      try {
        // A plain JSON copy: a Channel becomes {"__channel": id}.
        const call: WindowCall = { cmd, args: JSON.parse(JSON.stringify(args)) };
        if (channel) call.channel = channel.id;
        reply = readReply(await handler.postMessage(call));
      } catch (reason) {
        throw errorText(reason);
      }
      if (!isReply(reply)) throw `the window answered ${cmd} without a result`;
      // The answer may overtake the channel's last messages: settle only
      // after all of them reached the handler.
      if (channel) await channel.whenDelivered(reply.channelCount ?? 0);
      if (reply.ok) return reply.value;
      throw reply.value;
    } finally {
      if (channel) channels.delete(channel.id);
    }
  }

  async function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    let set = listeners.get(event);
    if (!set) {
      await invoke('plugin:event|listen', { event });
      set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
    }
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  return { kind: 'window', invoke, listen };
}
