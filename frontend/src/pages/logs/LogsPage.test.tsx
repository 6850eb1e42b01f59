// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The core as the page reaches it: each command answers from `answers`.
const core = vi.hoisted(() => ({ answers: new Map<string, () => unknown>() }));
vi.mock('../../bridge', async (original) => ({
  ...(await original<typeof import('../../bridge')>()),
  invoke: async (cmd: string) => {
    const answer = core.answers.get(cmd);
    if (!answer) throw new Error(`unexpected command ${cmd}`);
    return answer();
  },
}));

import { LogsPage } from './LogsPage';

const entry = (target: string, status: string, summary: string) => ({
  timestamp: '2026-12-15T01:02:03Z',
  level: status === 'normal' ? 'INFO' : 'WARN',
  target,
  origin: 'system',
  status,
  summary,
  detail_json: `{"summary":"${summary}"}`,
  legacy_line: null,
});

afterEach(() => {
  cleanup();
  core.answers.clear();
});

async function showPage() {
  render(<LogsPage />);
  await act(async () => {});
}

const summaries = () => screen.queryAllByTestId('log-entry').map((row) => row.querySelector('.log-summary')?.textContent);

describe('log page', () => {
  it('keeps warnings and errors under "仅异常与警告" and collapses the entries a filter change re-lists', async () => {
    core.answers.set('get_app_log_entries', () => [
      entry('norvix::api_key_audit', 'warning', 'key rejected'),
      entry('norvix::app_startup', 'normal', 'started'),
      entry('norvix::model_load', 'error', 'load failed'),
    ]);
    core.answers.set('get_app_log_tail', () => 'tail');
    await showPage();
    fireEvent.click(screen.getByText('key rejected'));
    expect(screen.getByText('{"summary":"key rejected"}')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('仅异常与警告'));
    expect(summaries()).toEqual(['key rejected', 'load failed']);
    expect(screen.queryByText('{"summary":"key rejected"}')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'model_load' }));
    expect(summaries()).toEqual(['load failed']);
    fireEvent.click(screen.getByRole('button', { name: '清除筛选' }));
    expect(summaries()).toHaveLength(3);
  });

  it('shows a failed read with its error, and an empty log as such', async () => {
    core.answers.set('get_app_log_entries', () => {
      throw '日志文件不可读';
    });
    core.answers.set('get_app_log_tail', () => '');
    await showPage();
    expect(screen.getByRole('alert').textContent).toBe('读取日志失败: 日志文件不可读');
    expect(screen.getByText('暂无日志记录')).toBeTruthy();
  });
});
