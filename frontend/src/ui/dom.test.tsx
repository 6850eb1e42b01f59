// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ConfirmHost, confirm } from './confirm';
import { usePolling } from './usePolling';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Poller({ fn, enabled = true }: { fn: () => Promise<unknown>; enabled?: boolean }) {
  usePolling(fn, 1_000, { enabled });
  return null;
}

describe('usePolling in a component', () => {
  it('stops when the component unmounts or is disabled, and picks up a new function', async () => {
    vi.useFakeTimers();
    const first = vi.fn(async () => undefined);
    const second = vi.fn(async () => undefined);
    const view = render(<Poller fn={first} />);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(first).toHaveBeenCalledTimes(2);
    view.rerender(<Poller fn={second} />);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([2, 1]);
    view.rerender(<Poller fn={second} enabled={false} />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(second).toHaveBeenCalledTimes(1);
    view.rerender(<Poller fn={second} />);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(second).toHaveBeenCalledTimes(2);
  });
});

describe('confirmation dialog', () => {
  it('shows the default texts, "…" while the action runs, and closes when it ends (even failing)', async () => {
    render(<ConfirmHost cancelText="取消" confirmText="确定" />);
    let finish: () => void = () => {};
    let answered: Promise<boolean> = Promise.resolve(false);
    act(() => {
      answered = confirm({
        title: '卸载该模型？',
        message: 'm1',
        action: () => new Promise<void>((_, reject) => (finish = () => reject(new Error('busy')))),
      });
    });
    expect(screen.getByRole('dialog').textContent).toContain('卸载该模型？');
    expect(screen.getByRole('button', { name: '取消' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '确定' }));
    const running = screen.getByRole('button', { name: '…' }) as HTMLButtonElement;
    expect(running.disabled).toBe(true);
    await act(async () => finish());
    expect(await answered).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('given texts replace the defaults; cancelling answers false without running the action', async () => {
    render(<ConfirmHost cancelText="取消" confirmText="确定" />);
    const action = vi.fn();
    let answered: Promise<boolean> = Promise.resolve(true);
    act(() => {
      answered = confirm({ title: '强制取消模型下载？', message: '', confirmText: '强制取消', cancelText: '返回', danger: true, action });
    });
    expect(screen.getByRole('button', { name: '强制取消' }).className).toContain('btn-danger');
    fireEvent.click(screen.getByRole('button', { name: '返回' }));
    expect(await answered).toBe(false);
    expect(action).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
