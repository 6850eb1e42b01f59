// @vitest-environment jsdom
// A notice shown in one language reads in the other once the window's
// language changes: the load's success names its own test time, the core's
// texts are read in English words.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { coreText } from '../api/coreText';
import { getLocale, setLocale, t, useI18n } from '../i18n';
import { Toaster } from '../ui/Toaster';
import { currentToasts, toast } from '../ui/toast';
import { loadedMessage, verifyDurationText } from './loadAnswer';

function Shown() {
  const { locale } = useI18n();
  return <Toaster closeLabel="x" locale={locale} />;
}

afterEach(() => {
  for (const item of currentToasts()) toast.dismiss(item.id);
  cleanup();
  setLocale('zh-CN');
});

describe('notices in the window language', () => {
  const verified = { message: 'Model loaded and verified (MLX OK, ~850 ms).', model_id: 'org/m', status: 'Loaded', verified: true, verify_skipped: false, verify_latency_ms: 850.4 };
  const kv = 'KV 缓存量化分组大小 64 不适用于该模型的注意力头维度 80（MLX 需要能整除它的 32、64 或 128），已改用分组大小 32。';
  it.each([
    ['a verified load asked in English', verified, '模型已加载并通过试推理（MLX 可正常生成，约 850 ms）。', 'Model loaded and verified (MLX OK, ~850 ms).'],
    [
      'a verified load with the worker note',
      { ...verified, verify_latency_ms: 1234, message: '模型已加载并通过试推理（MLX 可正常生成，约 1.2s）。' + kv, details: kv },
      '模型已加载并通过试推理（MLX 可正常生成，约 1.2s）。' + kv,
      "Model loaded and verified (MLX OK, ~1.2s). The KV-cache group size 64 does not fit this model's attention head size 80 (MLX needs 32, 64 or 128 dividing it); group size 32 is used instead.",
    ],
    ['an id already loaded', { message: '模型已在运行状态中: org/m', model_id: 'org/m', verified: false, verify_skipped: true }, '模型已在运行状态中: org/m', 'Model already loaded: org/m'],
  ])('%s', (_, answer, chinese, english) => {
    render(<Shown />);
    act(() => {
      toast.success(() => t('app.toast.modelLoaded'), () => loadedMessage(answer, t, getLocale()) ?? '');
    });
    expect(screen.getByText('模型已加载')).toBeTruthy();
    expect(screen.getByText(chinese)).toBeTruthy();
    act(() => setLocale('en'));
    expect(screen.getByText('Model loaded')).toBeTruthy();
    expect(screen.getByText(english)).toBeTruthy();
  });

  it('a cleared cache layer follows the language both ways', () => {
    render(<Shown />);
    const said = 'L1 HF Hub 缓存目录 目录不存在，无需清空。';
    act(() => {
      toast.success(() => t('app.toast.cacheCleared'), () => coreText(said, getLocale()));
    });
    act(() => setLocale('en'));
    expect(screen.getByText('The L1 Hugging Face Hub cache folder does not exist; there is nothing to clear.')).toBeTruthy();
    act(() => setLocale('zh-CN'));
    expect(screen.getByText(said)).toBeTruthy();
  });

  it.each([
    [0.2, '1 ms'],
    [850.4, '850 ms'],
    [999.4, '999 ms'],
    [1000, '1.0s'],
    [12345, '12.3s'],
  ])('a test time of %f ms reads %s, as the core words it', (ms, text) => {
    expect(verifyDurationText(ms)).toBe(text);
  });
});
