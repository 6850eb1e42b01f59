// Calls through the test builds' dev bridge (served over http on the loopback
// address): POST /invoke with the token header answers NDJSON, channel
// messages first ({"channel": index, "message": …}), then {"ok", "value"};
// GET /events streams {"event": name, "payload": …}.

import { findChannel } from './channel';
import { ndjsonItems } from './ndjson';
import { type Args, type Transport, type Unlisten, errorText } from './types';

export const TOKEN_HEADER = 'X-Norvix-Token';

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

async function refusal(response: Response): Promise<string> {
  const text = await response.text().catch(() => '');
  return `the dev bridge refused the call (HTTP ${response.status})${text ? `: ${text}` : ''}`;
}

export function createDevTransport(origin: string, token: string, fetchImpl: Fetch): Transport {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let events: Promise<void> | undefined;

  async function invoke(cmd: string, args: Args): Promise<unknown> {
    const channel = findChannel(args);
    let response: Response;
    try {
      response = await fetchImpl(`${origin}/invoke`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: token },
        body: JSON.stringify({ cmd, args }),
      });
    } catch (reason) {
      throw errorText(reason);
    }
    if (!response.ok || !response.body) throw await refusal(response);
    let answer: { ok: boolean; value: unknown } | undefined;
    try {
      for await (const item of ndjsonItems(response.body)) {
        const line = item as { channel?: unknown; message?: unknown; ok?: unknown; value?: unknown };
        if (typeof line.channel === 'number') {
          channel?.receive(line.channel, line.message);
        } else if (typeof line.ok === 'boolean') {
          answer = { ok: line.ok, value: line.value };
          break;
        }
      }
    } catch (reason) {
      throw errorText(reason);
    }
    if (!answer) throw `the dev bridge ended ${cmd} without an answer`;
    if (answer.ok) return answer.value;
    throw answer.value;
  }

  async function follow(): Promise<void> {
    const response = await fetchImpl(`${origin}/events`, { headers: { [TOKEN_HEADER]: token } });
    if (!response.ok || !response.body) throw await refusal(response);
    for await (const item of ndjsonItems(response.body)) {
      const { event, payload } = item as { event?: unknown; payload?: unknown };
      if (typeof event !== 'string') continue;
      for (const listener of [...(listeners.get(event) ?? [])]) listener(payload);
    }
  }

  async function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    set.add(handler);
    events ??= follow().catch(() => {
      events = undefined;
    });
    return () => {
      set.delete(handler);
    };
  }

  return { kind: 'dev', invoke, listen };
}
