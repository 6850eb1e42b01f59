import { describe, expect, it } from 'vitest';

import { type ChatMessage, pageMessages } from './message';

describe('pageMessages', () => {
  it('keeps whole messages as they are, fills a missing id or time, drops unusable ones', () => {
    const whole: ChatMessage = { id: 'a', role: 'user', content: 'hi', timestamp: 5 };
    const out = pageMessages([
      whole,
      { role: 'assistant', content: 'restored' },
      { id: '', role: 'assistant', content: 'no id', timestamp: 7 },
      { id: 'x', role: 'tool', content: 'unknown role', timestamp: 1 },
      { id: 'y', role: 'user', content: 42, timestamp: 1 },
      null,
      'text',
    ]);
    expect(out[0]).toBe(whole);
    expect(out.slice(1)).toEqual([
      { id: 'restored-1', role: 'assistant', content: 'restored', timestamp: 0 },
      { id: 'restored-2', role: 'assistant', content: 'no id', timestamp: 7 },
    ]);
  });

  it('gives the same ids on every pass, so message keys stay stable', () => {
    const raw = [{ role: 'user', content: 'a' }, { role: 'assistant', content: 'b' }];
    expect(pageMessages(raw).map((m) => m.id)).toEqual(pageMessages(raw).map((m) => m.id));
  });
});
