// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { scriptedCore } from '../settings/scriptedBridge';
import { WAIT } from '../testing/wait';
import { currentToasts } from '../ui/toast';
import { Wizard } from './Wizard';

vi.mock('../bridge', () => import('../settings/scriptedBridge').then((m) => m.bridgeModule));

const core = scriptedCore;

const failedInstall = { phase: 'pip_install', detail: 'pip: connection refused', percent: 40, finished: true, success: false };
const creatingVenv = { phase: 'venv_create', detail: '正在创建 Python 虚拟环境…', percent: 30, finished: false, success: false };

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((yes) => (resolve = yes));
  return { promise, resolve };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function toStep(index: number) {
  for (let step = 0; step < index; step += 1) {
    await vi.waitFor(() => expect(button('下一步').disabled).toBe(false), WAIT);
    fireEvent.click(button('下一步'));
  }
}

beforeEach(() => {
  core.reset({
    get_onboarding_state: () => ({
      onboardingCompleted: false,
      modelsLibraryRoot: '/home/u/Downloads/Norvix/models',
      defaultModelsLibraryRoot: '/home/u/Downloads/Norvix/models',
      usingCustomRoot: false,
    }),
    get_mlx_bootstrap_status: () => failedInstall,
  });
});

afterEach(() => cleanup());

describe('first-run wizard', () => {
  it('keeps "下一步" of the models step disabled until the folder state has been read', async () => {
    const state = deferred<unknown>();
    const answer = core.answers.get_onboarding_state;
    core.answers.get_onboarding_state = () => state.promise;
    render(<Wizard onCompleted={() => {}} />);
    fireEvent.click(button('下一步'));
    expect(button('下一步').disabled).toBe(true);
    await act(async () => state.resolve(answer({})));
    expect(button('下一步').disabled).toBe(false);
    expect(screen.getByTestId('library-root').textContent).toBe('/home/u/Downloads/Norvix/models');
  });

  it('shows a failed install with both retries, both disabled while one is asked', async () => {
    render(<Wizard onCompleted={() => {}} />);
    await toStep(2);
    await screen.findByText('安装未完成或失败，请使用下方按钮在应用内重试（无需重新安装应用：应用自己的 Python 环境会在原处修复）。');
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('40');
    expect(screen.getByTestId('bootstrap-phase').textContent).toBe('安装依赖');

    const retry = deferred<unknown>();
    core.answers.retry_mlx_environment_deep_repair = () => retry.promise;
    fireEvent.click(button('第二步：深度处理环境'));
    await vi.waitFor(() => expect(button('第一步：标准环境重装').disabled).toBe(true), WAIT);
    expect(button('第二步：深度处理环境').disabled).toBe(true);
    await act(async () => retry.resolve(null));
    expect(button('第一步：标准环境重装').disabled).toBe(false);
    expect(currentToasts().at(-1)).toMatchObject({
      kind: 'success',
      title: '已开始深度处理 MLX 环境（含本机诊断与强制默认索引），请查看进度',
    });
  });

  it('takes a progress event as the status', async () => {
    render(<Wizard onCompleted={() => {}} />);
    await toStep(2);
    await screen.findByText('pip: connection refused', { selector: 'span' });
    // Polls from now on never answer, so only the event can change the view.
    core.answers.get_mlx_bootstrap_status = () => new Promise(() => {});
    await act(async () => core.handlers.get('mlx-bootstrap-progress')!(creatingVenv));
    expect(screen.getByTestId('bootstrap-progress').getAttribute('data-mark')).toBe('running');
    expect(screen.getByTestId('bootstrap-phase').textContent).toBe('创建虚拟环境');
    expect(screen.queryByRole('button', { name: '第一步：标准环境重装' })).toBeNull();
  });

  it('says there is no need to wait only while the environment is not ready', async () => {
    render(<Wizard onCompleted={() => {}} />);
    await toStep(2);
    await screen.findByText('pip: connection refused', { selector: 'span' });
    expect(screen.getByTestId('wizard-go-on').textContent).toBe('无需等待安装完成，可以直接进入下一步。');
    core.answers.get_mlx_bootstrap_status = () => new Promise(() => {});
    await act(async () => core.handlers.get('mlx-bootstrap-progress')!({ phase: 'ready', detail: '', percent: 100, finished: true, success: true }));
    expect(screen.getByTestId('bootstrap-progress').getAttribute('data-mark')).not.toBe('failed');
    expect(screen.queryByTestId('wizard-go-on')).toBeNull();
  });

  it('stays on the last step with "操作失败" while completion cannot be stored', async () => {
    const onCompleted = vi.fn();
    core.answers.set_onboarding_completed = () => {
      throw 'database is locked';
    };
    render(<Wizard onCompleted={onCompleted} />);
    await toStep(3);
    fireEvent.click(button('进入应用'));
    await vi.waitFor(
      () => expect(currentToasts().at(-1)).toMatchObject({ kind: 'error', title: '操作失败', message: 'database is locked' }),
      WAIT,
    );
    expect(onCompleted).not.toHaveBeenCalled();
    expect(core.calls.filter(([cmd]) => cmd === 'set_onboarding_completed')).toEqual([['set_onboarding_completed', { done: true }]]);

    // The toast shows before the button is enabled again: click only then.
    core.answers.set_onboarding_completed = () => null;
    await vi.waitFor(() => expect(button('进入应用').disabled).toBe(false), WAIT);
    fireEvent.click(button('进入应用'));
    await vi.waitFor(() => expect(onCompleted).toHaveBeenCalledTimes(1), WAIT);
  });
});
