// @vitest-environment jsdom
// The batch page against a scripted bridge: requests go out together, each
// answer lands on its own request, one the answer leaves out stays
// "processing", and the statistics become the answer's.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => {
  const calls: { cmd: string; args: Record<string, unknown>; settle: (value: unknown) => void }[] = [];
  return {
    calls,
    invoke: (cmd: string, args: Record<string, unknown> = {}) => new Promise((resolve) => calls.push({ cmd, args, settle: resolve })),
  };
});
vi.mock('../../bridge', () => ({ invoke: bridge.invoke, listen: async () => () => undefined }));

import { currentToasts } from '../../ui/toast';
import { BatchView } from './BatchPage';

const statuses = () => screen.queryAllByTestId('batch-item').map((item) => item.dataset.status);
const toastTitles = () => currentToasts().map((item) => item.title);

beforeEach(() => {
  bridge.calls.length = 0;
});
afterEach(cleanup);

describe('batch page', () => {
  it('sends the queue together and folds the answer back by request id', async () => {
    render(<BatchView chatModelId="tiny" />);
    await act(async () => bridge.calls[0].settle({ total_requests: 0 }));
    expect(bridge.calls[0].cmd).toBe('get_batch_stats');

    fireEvent.click(screen.getByTestId('batch-samples'));
    expect(statuses()).toEqual(['pending', 'pending', 'pending']);
    fireEvent.click(screen.getByTestId('batch-run'));
    expect(statuses()).toEqual(['processing', 'processing', 'processing']);

    const run = bridge.calls[1];
    expect(run.cmd).toBe('batch_completions');
    const sent = run.args.requests as { id: string; model_id: string; max_tokens: number; temperature: number }[];
    expect(sent.map((r) => [r.model_id, r.max_tokens, r.temperature])).toEqual([
      ['tiny', 256, 0.7],
      ['tiny', 256, 0.7],
      ['tiny', 256, 0.7],
    ]);
    await act(async () =>
      run.settle({
        responses: [
          { request_id: sent[2].id, text: 'third answer', success: true },
          { request_id: sent[0].id, text: '', success: false, error: 'worker exited' },
        ],
        stats: { total_requests: 3, successful_requests: 1, failed_requests: 1, avg_latency_ms: 812.6, throughput_tokens_per_sec: 41.2 },
      }),
    );
    expect(statuses()).toEqual(['failed', 'processing', 'completed']);
    expect(screen.getByText('third answer')).toBeTruthy();
    expect(screen.getByText('worker exited')).toBeTruthy();
    expect(screen.getByTestId('batch.statLatency').textContent).toBe('813 ms');
    expect(screen.getByTestId('batch.statThroughput').textContent).toBe('41 tokens/s');
    expect(toastTitles()).toContain('批处理完成: 1/3');
  });

  it.each([
    ['an empty queue', 'tiny', false, '请先添加请求'],
    ['no chat model', null, true, '请先加载模型'],
  ])('refuses to run with %s before any command', async (_name, model, withRequest, text) => {
    render(<BatchView chatModelId={model} />);
    if (withRequest) {
      fireEvent.change(screen.getByTestId('batch-prompt'), { target: { value: 'hello' } });
      fireEvent.keyDown(screen.getByTestId('batch-prompt'), { key: 'Enter', ctrlKey: true });
      expect(statuses()).toEqual(['pending']);
    }
    fireEvent.click(screen.getByTestId('batch-run'));
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['get_batch_stats']);
    expect(toastTitles()).toContain(text);
  });

  it('shows the failure of the whole batch', async () => {
    render(<BatchView chatModelId="tiny" />);
    fireEvent.click(screen.getByTestId('batch-samples'));
    fireEvent.click(screen.getByTestId('batch-run'));
    await act(async () => bridge.calls[1].settle({ success: false, error: 'no model loaded' }));
    expect(toastTitles()).toContain('no model loaded');
  });
});
