import { describe, expect, it } from 'vitest';

import type { ChatStats } from './message';
import { readChatParams, roundMaxTokens } from './params';
import { durationText, finishReasonText, tokensPerSecondText } from './stats';

const base: ChatStats = { promptTokensEst: 10, completionTokensEst: 50, totalTokensEst: 60, durationMs: 2000, maxTokens: 1024 };

describe('statistics texts', () => {
  it.each([
    // The worker measures the decoding alone: a rate far above tokens ÷ duration says so.
    { name: "the worker's speed", stats: { ...base, generationTps: 31.456 }, text: { key: 'chat.stats.tpsDecoding', tps: '31.46' } },
    { name: 'completion tokens over the duration', stats: base, text: { key: 'chat.stats.tpsWhole', tps: '25.00' } },
    { name: 'no duration and no speed', stats: { ...base, durationMs: 0 }, text: null },
  ])('tokens per second from $name', ({ stats, text }) => {
    expect(tokensPerSecondText(stats)).toEqual(text);
  });

  it.each([
    [0, '0 ms'],
    [412.6, '413 ms'],
    [999, '999 ms'],
    [1000, '1.00 s'],
    [12345, '12.35 s'],
  ])('duration %d → %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each([
    ['stop', { key: 'chat.finish.stop' }],
    ['length', { key: 'chat.finish.length' }],
    ['stop_sequence', { key: 'chat.finish.stopSequence' }],
    ['content_filter', { text: 'content_filter' }],
    [undefined, { key: 'chat.finish.none' }],
  ])('finish reason %j', (reason, text) => {
    expect(finishReasonText(reason)).toEqual(text);
  });
});

describe('stored parameter panel', () => {
  it('clamps each stored value into its range and keeps the texts', () => {
    const params = readChatParams(
      JSON.stringify({ maxTokens: 100000, temperature: -1, topP: '0.5', frequencyPenalty: 3, presencePenalty: -2.5, seed: '7', stopSequence: 'END,STOP' }),
    );
    expect(params).toEqual({ maxTokens: 8192, temperature: 0, topP: 0.5, frequencyPenalty: 2, presencePenalty: -2, seed: '7', stopSequence: 'END,STOP' });
  });

  it.each([
    { name: 'bad JSON', raw: '{maxTokens:', expected: {} },
    { name: 'nothing stored', raw: null, expected: {} },
    { name: 'a list', raw: '[1,2]', expected: {} },
    { name: 'unreadable fields next to good ones', raw: '{"maxTokens":"many","temperature":null,"topP":0.5,"seed":7}', expected: { topP: 0.5 } },
  ])('$name falls back to the defaults', ({ raw, expected }) => {
    expect(readChatParams(raw)).toEqual({
      maxTokens: 1024, temperature: 0.8, topP: 0.95, frequencyPenalty: 0, presencePenalty: 0, seed: '', stopSequence: '', ...expected,
    });
  });

  it.each([
    [1000, 1024],
    [95, 64],
    [96, 128],
    [1, 64],
    [8191, 8192],
  ])('max tokens %d is edited to %d', (value, rounded) => {
    expect(roundMaxTokens(value)).toBe(rounded);
  });
});
