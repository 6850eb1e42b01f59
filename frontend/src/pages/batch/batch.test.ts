import { describe, expect, it } from 'vitest';
import {
  applyBatchAnswer,
  clampMaxTokens,
  clampTemperature,
  newRequest,
  runRefusal,
  runSummary,
  sampleRequests,
  startRun,
  statsFigures,
  type BatchRequest,
} from './requests';

const settings = { maxTokens: 256, temperature: 0.7, modelId: 'org/tiny' };

describe('adding requests', () => {
  it.each(['', '   ', '\n\t'])('refuses the blank prompt %j', (prompt) => {
    expect(newRequest(prompt, settings, 1700)).toEqual({ refusal: 'batch.needPrompt' });
  });

  it('queues a prompt as pending with the current settings', () => {
    const request = newRequest('hello', { maxTokens: 9000, temperature: 0.75, modelId: 'm' }, 1700) as BatchRequest;
    expect(request).toMatchObject({ prompt: 'hello', max_tokens: 4096, temperature: 0.8, model_id: 'm', status: 'pending' });
    expect(request.id).toMatch(/^req_1700_[0-9a-z]+$/);
  });

  it('loads the first three of the samples, numbered by index', () => {
    const requests = sampleRequests(['a', 'b', 'c', 'd', 'e'], settings, 42);
    expect(requests.map((r) => [r.id, r.prompt])).toEqual([
      ['req_42_0', 'a'],
      ['req_42_1', 'b'],
      ['req_42_2', 'c'],
    ]);
  });

  it.each([
    [0, 1],
    [4097, 4096],
    [100.4, 100],
    [Number.NaN, 256],
  ])('max tokens %d become %d', (value, clamped) => {
    expect(clampMaxTokens(value)).toBe(clamped);
  });

  it.each([
    [-1, 0],
    [2.5, 2],
    [0.34, 0.3],
    [Number.NaN, 0.7],
  ])('temperature %d becomes %d', (value, clamped) => {
    expect(clampTemperature(value)).toBe(clamped);
  });
});

describe('running a batch', () => {
  const queue = sampleRequests(['a', 'b', 'c'], settings, 1);

  it.each([
    [[], 'org/tiny', 'batch.needRequests'],
    [[], null, 'batch.needRequests'],
    [queue, null, 'batch.needModel'],
    [queue, '', 'batch.needModel'],
    [queue, 'org/tiny', null],
  ])('refusal %#', (requests, model, refusal) => {
    expect(runRefusal(requests, model)).toBe(refusal);
  });

  it('sends every request marked processing with its settings only', () => {
    const { queue: sent, payload } = startRun(queue);
    expect(sent.every((r) => r.status === 'processing')).toBe(true);
    expect(payload[0]).toEqual({ id: 'req_1_0', prompt: 'a', max_tokens: 256, temperature: 0.7, model_id: 'org/tiny' });
  });

  it('leaves a request the answer does not name in processing', () => {
    const { queue: sent } = startRun(queue);
    const items = [
      { request_id: 'req_1_2', text: '', success: false, error: 'worker exited' },
      { request_id: 'req_1_0', text: 'reply a', success: true },
      { request_id: 'req_9_9', text: 'stray', success: true },
    ];
    const after = applyBatchAnswer(sent, items);
    expect(after.map((r) => r.status)).toEqual(['completed', 'processing', 'failed']);
    expect(after[0]).toMatchObject({ response: 'reply a' });
    expect(after[0].error).toBeUndefined();
    expect(after[2]).toMatchObject({ response: '', error: 'worker exited' });
    expect(runSummary(items.slice(0, 2), after.length)).toEqual({ key: 'batch.done', params: { ok: 1, total: 3 } });
  });

  it('shows the statistics as whole numbers', () => {
    expect(statsFigures({ total_requests: 3, successful_requests: 3, failed_requests: 0, avg_latency_ms: 812.6, throughput_tokens_per_sec: 41.4 })).toEqual({
      total: 3,
      ok: 3,
      failed: 0,
      latencyMs: 813,
      tokensPerSec: 41,
    });
  });
});
