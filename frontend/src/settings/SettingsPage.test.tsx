// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale } from '../i18n';
import { currentToasts } from '../ui/toast';
import { SettingsPage } from './SettingsPage';
import { scriptedCore } from './scriptedBridge';
import { WAIT } from '../testing/wait';

vi.mock('../bridge', () => import('../settings/scriptedBridge').then((m) => m.bridgeModule));

const core = scriptedCore;

// jsdom has no layout: the slider only needs the observer to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const field = (testId: string) => screen.getByTestId(testId) as HTMLInputElement;
const sent = (cmd: string) => core.sent(cmd);

beforeEach(() => {
  localStorage.clear();
  core.reset({
    get_app_ui_settings: () => JSON.stringify({ mlxIpc: { kvBits: 8 }, download: { preferred_mirror: 'Tsinghua' } }),
    get_mlx_ipc_prefs: () => ({ kvBits: 2, kvGroupSize: 32 }),
    get_preheat_enabled: () => false,
    get_mlx_ipc_hardware_defaults: () => ({ prefs: { kv_bits: 6, kv_group_size: 128, quantized_kv_start: 1024 }, memoryTotalMb: 36864 }),
    get_mirrors: () => [
      { name: 'HF-Mirror', location: '中国' },
      { name: 'ModelScope', location: '中国 · 魔搭' },
    ],
    get_mlx_ipc_runtime_path: () => '/data/mlx-ipc-runtime',
    get_mlx_bootstrap_status: () => ({ phase: 'done', detail: '', percent: 100, finished: true, success: true }),
    get_inference_runtime_info: () => ({ stackVersions: { mlxLm: '0.28.1' }, speedModeActive: false }),
    get_inference_recovery_status: () => ({ watchdog_interval_secs: 60, recovery_cooldown_ms: 900000, resident_worker_effective: true, last_soft_recovery_ms: 0, last_hard_recovery_ms: 0 }),
    get_loaded_model_ids: () => [],
    get_onboarding_state: () => ({ onboardingCompleted: true, modelsLibraryRoot: '/m', defaultModelsLibraryRoot: '/m', usingCustomRoot: false }),
    get_upgrade_safety_config: () => {
      throw { Internal: 'no such table' };
    },
    get_upgrade_state: () => ({ status: 'CANARY_FAILED', stage: 'canary', updatedAtMs: 0, errorSummary: null }),
    get_upgrade_report: () => ({ events: [] }),
  });
});

afterEach(() => cleanup());

describe('settings page', () => {
  it('builds the form from the core: its KV preferences over the document, preheat, a normalised mirror', async () => {
    render(<SettingsPage />);
    await screen.findByTestId('settings-page');
    expect([field('settings-kvBits').value, field('settings-kvGroupSize').value, field('settings-quantizedKvStart').value]).toEqual(['2', '32', '0']);
    expect(screen.getByTestId('settings-preheat').getAttribute('aria-checked')).toBe('false');
    expect((screen.getByTestId('settings-mirror') as HTMLSelectElement).value).toBe('HF-Mirror');
    expect(screen.queryByTestId('speed-policy')).toBeNull();
    // The core had a document, so nothing was moved into it.
    expect(sent('save_app_ui_settings')).toEqual([]);
  });

  it('falls back to the upgrade-safety defaults and says so when the configuration cannot be read', async () => {
    render(<SettingsPage />);
    await screen.findByTestId('settings-page');
    await vi.waitFor(() => expect(field('upgrade-checkIntervalSecs').value).toBe('3600'), WAIT);
    expect(currentToasts().some((item) => item.title === '加载升级安全配置失败，已使用默认值。')).toBe(true);
    await screen.findByText('3/5');
    expect(screen.getByTestId('upgrade-status').textContent).toBe('灰度中');
    // The steps carry their texts, not the core's state names.
    expect(screen.getByTestId('upgrade-steps').textContent).not.toMatch(/[A-Z]{2,}_/);
    expect(screen.getByTestId('upgrade-steps').querySelector('li.current')?.textContent).toBe('灰度中');
    expect(screen.getByTestId('upgrade-stage').textContent).toBe('灰度');
  });

  it('waits for the core\'s KV preferences, then fills the recommended values without sending them', async () => {
    let answerPrefs!: (value: unknown) => void;
    core.answers.get_mlx_ipc_prefs = () => new Promise((resolve) => (answerPrefs = resolve));
    core.answers.get_app_ui_settings = () => null;
    render(<SettingsPage />);
    // The form waits for the core's preferences; answer them once the page has asked.
    await vi.waitFor(() => expect(answerPrefs).toBeTypeOf('function'), WAIT);
    await act(async () => answerPrefs({ kvBits: 3 }));
    await screen.findByTestId('settings-page');
    expect(field('settings-kvBits').value).toBe('3');

    fireEvent.click(screen.getByRole('button', { name: '应用本机推荐配置' }));
    await vi.waitFor(() => expect(field('settings-kvBits').value).toBe('6'), WAIT);
    expect([field('settings-kvGroupSize').value, field('settings-quantizedKvStart').value]).toEqual(['128', '1024']);
    expect(currentToasts().at(-1)?.title).toBe('已填入本机推荐（约 36.0 GiB 内存），请点击「保存设置」同步。');
    expect(sent('set_mlx_ipc_prefs')).toEqual([]);
  });

  it('shows the speed policy and the KV hint with a loaded speed-target model', async () => {
    core.answers.get_loaded_model_ids = () => ['mlx-community/gemma-4-31b-it-4bit'];
    render(<SettingsPage />);
    await screen.findByTestId('speed-policy');
    expect(screen.getByText(/已加载 4-bit 速度目标模型/)).toBeTruthy();
    expect(screen.getByTestId('speed-policy').textContent).toContain('8192');
  });

  it('shows a connection test\'s outcome in the language the page is in now', async () => {
    core.answers.test_mirror = ({ name }) => {
      if (name === 'HF-Mirror') return true;
      throw { Network: '镜像返回 HTTP 503 Service Unavailable（http://127.0.0.1:4100/）' };
    };
    render(<SettingsPage />);
    await screen.findByTestId('settings-page');
    const row = (name: string) => document.querySelector(`[data-testid=mirror-row][data-mirror="${name}"]`) as HTMLElement;
    for (const name of ['HF-Mirror', 'ModelScope']) fireEvent.click(row(name).querySelector('button')!);
    await vi.waitFor(() => expect(row('ModelScope').textContent).toContain('连接失败'), WAIT);
    const shown = () => ['HF-Mirror', 'ModelScope'].map((name) => row(name).querySelector('.nx-muted')?.textContent);
    expect(shown()).toEqual(['HF-Mirror: 连接正常', 'ModelScope: 连接失败：镜像返回 HTTP 503 Service Unavailable（http://127.0.0.1:4100/）']);
    try {
      act(() => setLocale('en'));
      expect(shown()).toEqual(['HF-Mirror: connection OK', 'ModelScope: connection failed: the mirror answered HTTP 503 Service Unavailable (http://127.0.0.1:4100/)']);
    } finally {
      act(() => setLocale('zh-CN'));
    }
  });
});
