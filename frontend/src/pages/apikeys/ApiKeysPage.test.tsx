// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The core as the page reaches it: answers by command, every call recorded.
const core = vi.hoisted(() => ({
  answers: new Map<string, (args: Record<string, unknown>) => unknown>(),
  calls: [] as Array<{ cmd: string; args: Record<string, unknown> }>,
}));
vi.mock('../../bridge', async (original) => ({
  ...(await original<typeof import('../../bridge')>()),
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    core.calls.push({ cmd, args });
    const answer = core.answers.get(cmd);
    if (!answer) throw new Error(`unexpected command ${cmd}`);
    return answer(args);
  },
}));

import { Toaster } from '../../ui/Toaster';
import { ApiKeysPage } from './ApiKeysPage';

const NOW = Math.floor(Date.now() / 1000);
const SECRET = 'sk-5f0c1e2d3b4a59687766554433221100';

const listed = (overrides: Record<string, unknown>) => ({
  key_id: 'a1b2c3d4e5f6a7b8',
  name: 'ci',
  status: 'active',
  permissions: ['inference'],
  rate_limit: 60,
  allowed_models: [],
  created_at: NOW - 10 * 86400,
  expires_at: null,
  updated_at: null,
  usage_count: 4,
  quota_max_requests: 10,
  ...overrides,
});

beforeEach(() => {
  core.answers.set('get_openai_local_server_status', () => ({ running: false, bindHost: '127.0.0.1', port: 11435, authRequired: true }));
  core.answers.set('get_local_models', () => [{ id: 'tiny-model' }]);
  core.answers.set('update_api_key_quota', () => 'ok');
  core.answers.set('generate_api_key', () => ({ key_id: 'n1', key: SECRET }));
});

afterEach(() => {
  cleanup();
  core.answers.clear();
  core.calls.length = 0;
});

async function showPage(keys: unknown[]) {
  core.answers.set('list_api_keys', () => keys);
  render(
    <>
      <ApiKeysPage />
      <Toaster closeLabel="close" />
    </>,
  );
  await act(async () => {});
}

const sent = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const field = (name: string) => screen.getByTestId(`field-${name}`) as HTMLInputElement;

async function saveLimits() {
  await act(async () => fireEvent.click(within(screen.getByTestId('edit-limits')).getByRole('button', { name: '保存' })));
}

describe('edit limits', () => {
  it('leaves a lapsed key lapsed: its expiry field is blank and no expiry change is sent', async () => {
    await showPage([listed({ expires_at: NOW - 3600 })]);
    fireEvent.click(screen.getByRole('button', { name: '编辑限制' }));
    expect(field('expiresInDays').value).toBe('');
    expect(field('quotaMaxRequests').value).toBe('10');
    fireEvent.change(field('quotaMaxRequests'), { target: { value: '20' } });
    await saveLimits();
    expect(sent('update_api_key_quota')).toEqual([
      { keyId: 'a1b2c3d4e5f6a7b8', quotaMaxRequests: 20, quotaMaxInputTokens: null, quotaMaxOutputTokens: null, rateLimit: 60 },
    ]);
  });

  it('sends an entered 0 as "never expires", and refuses a quota of 2.5 before any command', async () => {
    await showPage([listed({ expires_at: NOW + 3 * 86400 })]);
    fireEvent.click(screen.getByRole('button', { name: '编辑限制' }));
    expect(field('expiresInDays').value).toBe('3');
    fireEvent.change(field('quotaMaxRequests'), { target: { value: '2.5' } });
    await saveLimits();
    expect(sent('update_api_key_quota')).toEqual([]);
    expect(screen.getByText('配额须为正整数或留空')).toBeTruthy();
    fireEvent.change(field('quotaMaxRequests'), { target: { value: '' } });
    fireEvent.change(field('expiresInDays'), { target: { value: '0' } });
    await saveLimits();
    expect(sent('update_api_key_quota')).toMatchObject([{ quotaMaxRequests: null, expiresInDaysUpdate: 0 }]);
  });
});

describe('create', () => {
  it('refuses a key restricted to no model, then shows the new secret only until its banner closes', async () => {
    await showPage([]);
    fireEvent.click(screen.getByTestId('create-open'));
    fireEvent.change(field('name'), { target: { value: '  build bot ' } });
    await act(async () => fireEvent.click(screen.getByLabelText('仅指定模型')));
    await act(async () => fireEvent.click(screen.getByTestId('create-submit')));
    expect(sent('generate_api_key')).toEqual([]);
    expect(screen.getByText('已选择「仅指定模型」时，请至少勾选一个模型')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('tiny-model'));
    await act(async () => fireEvent.click(screen.getByTestId('create-submit')));
    expect(sent('generate_api_key')).toMatchObject([{ name: 'build bot', allowedModels: ['tiny-model'], rateLimit: 100, permissions: ['inference'] }]);
    const banner = screen.getByTestId('secret-banner');
    expect(banner.textContent).not.toContain(SECRET);
    fireEvent.click(within(banner).getByTestId('secret-toggle'));
    expect(within(banner).getByTestId('secret-value').textContent).toBe(SECRET);
    fireEvent.click(within(banner).getByRole('button', { name: '关闭提示' }));
    expect(document.body.textContent).not.toContain(SECRET.slice(3));
  });
});
