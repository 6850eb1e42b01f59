// @vitest-environment jsdom
// The usage page against a scripted bridge under a fake clock: it reads every
// second, the recent-turns table keeps its page within range when the list
// shrinks, and each failed read shows its own text.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  answers: new Map<string, () => unknown>(),
  counts: new Map<string, number>(),
}));
vi.mock('../../bridge', () => ({
  invoke: async (cmd: string) => {
    bridge.counts.set(cmd, (bridge.counts.get(cmd) ?? 0) + 1);
    const answer = bridge.answers.get(cmd);
    if (!answer) throw new Error(`${cmd} is not available`);
    return answer();
  },
  listen: async () => () => undefined,
}));

import { setLocale } from '../../i18n';
import { UsagePage } from './UsagePage';

const turns = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ id: `t${i}`, model_id: 'm', finished_at_ms: i, duration_ms: 1500, success: true, reply_preview: `reply ${i}` }));
let recent = turns(60);

const range = () => screen.getByTestId('usage-range').textContent;
const tick = () => act(() => vi.advanceTimersByTimeAsync(1000));

beforeEach(() => {
  vi.useFakeTimers();
  recent = turns(60);
  bridge.counts.clear();
  bridge.answers.clear();
  bridge.answers.set('get_usage_analytics', () => ({ active_turns: [], recent_turns: recent, totals: { total_requests: 60 } }));
  bridge.answers.set('get_autonomy_weekly_report', () => ({ weeks: 4, families: [] }));
  bridge.answers.set('get_upgrade_report', () => ({ events: [] }));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('usage page', () => {
  it('reads every second and moves back to page 1 when every turn of page 3 is gone', async () => {
    render(<UsagePage />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(range()).toBe('第 1–20 条，共 60 条');
    fireEvent.click(screen.getByRole('button', { name: '下一页' }));
    fireEvent.click(screen.getByRole('button', { name: '下一页' }));
    expect(range()).toBe('第 41–60 条，共 60 条');
    expect(screen.getAllByText('1.50 s')).toHaveLength(20);

    recent = [];
    await tick();
    expect(range()).toBe('第 0–0 条，共 0 条');
    recent = turns(25);
    await tick();
    expect(range()).toBe('第 1–20 条，共 25 条');
    expect(bridge.counts.get('get_usage_analytics')).toBe(3);
  });

  it('shows each failed read with its own text and keeps reading', async () => {
    bridge.answers.delete('get_autonomy_weekly_report');
    bridge.answers.set('get_usage_analytics', () => ({ success: false, error: '' }));
    render(<UsagePage />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('alert').textContent).toBe('无法获取使用分析');
    expect(screen.getByText('get_autonomy_weekly_report is not available')).toBeTruthy();

    bridge.answers.set('get_usage_analytics', () => ({ active_turns: [], recent_turns: turns(3), totals: {} }));
    await tick();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(range()).toBe('第 1–3 条，共 3 条');
  });
});

describe('the weekly report in the UI language', () => {
  afterEach(() => setLocale('zh-CN'));

  // A family the core could not name is "other"; anomaly reasons are the
  // core's class names. The page says both in its own words.
  it.each([
    ['zh-CN', '其他', '主要异常: 超时: 3 · 内存不足: 1 · 其他: 2'],
    ['en', 'other', 'timeouts: 3 · out of memory: 1 · other: 2'],
  ] as const)('%s', async (locale, family, anomalies) => {
    setLocale(locale);
    const point = { weekStartMs: 0, requestCount: 5, errorRate: 0.2, retuneCount: 0, retuneSuccessCount: 0, degradeCount: 1 };
    bridge.answers.set('get_autonomy_weekly_report', () => ({
      weeks: 4,
      families: [{ modelFamily: 'other', points: [point], anomalyTop: [{ reason: 'timeout', count: 3 }, { reason: 'MemoryLike', count: 1 }, { reason: 'other', count: 2 }] }],
    }));
    render(<UsagePage />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const block = screen.getByTestId('usage-family-other');
    expect(block.querySelector('h4')?.textContent).toBe(family);
    expect(block.textContent).toContain(anomalies);
    expect(block.textContent).not.toMatch(/MemoryLike|timeout:/);
  });
});
