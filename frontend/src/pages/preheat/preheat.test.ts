import { describe, expect, it } from 'vitest';
import { dictionaries, translate } from '../../i18n';
import { effectivePoolText, poolPercent, preheatErrorText, preheatNotice, preheatRefusal, reserveLine, selectedStrategy, statusKey } from './preheat';

describe('preheat status', () => {
  it.each([
    ['completed', 'preheat.status.completed'],
    ['preheating', 'preheat.status.preheating'],
    ['failed', 'preheat.status.failed'],
    ['idle', 'preheat.status.idle'],
    [null, 'preheat.status.idle'],
    ['toString', 'preheat.status.idle'],
  ])('%s shows %s', (status, key) => {
    expect(statusKey(status)).toBe(key);
  });

  it.each([
    ['frequency', 'predictive', 'frequency'],
    ['custom', 'frequency', 'custom'],
    ['turbo', 'frequency', 'frequency'],
    [null, 'predictive', 'predictive'],
  ] as const)('status strategy %s over %s selects %s', (strategy, current, selected) => {
    expect(selectedStrategy({ strategy }, current)).toBe(selected);
  });

  it('writes the reserve line only when a target is reported', () => {
    expect(reserveLine({ reserve_allocated_mb: 512 })).toBeNull();
    expect(reserveLine({ reserve_target_mb: 1024 })).toEqual({ label: 'preheat.reserveLabel', key: 'preheat.reserveLine', params: { alloc: 0, target: 1024 }, error: null });
    // On the CPU backend the worker's reason, known by its code, becomes the page's own line.
    // (Any wording: the code decides.)
    const cpuReason = 'CPU: nothing to wire';
    expect(reserveLine({ reserve_target_mb: 2048, reserve_allocated_mb: 0, reserve_error: cpuReason, reserve_error_code: 'cpu_no_wired_memory' })).toEqual({
      label: 'preheat.reserveLabelCpu',
      key: 'preheat.reserveLineCpu',
      params: { alloc: 0, target: 2048 },
      error: null,
    });
    expect(reserveLine({ reserve_target_mb: 0, reserve_allocated_mb: 0, reserve_error: 'no Metal device' })?.error).toBe('no Metal device');
  });

  it.each([
    [0.9, 90, '90.0%'],
    [0.755, 76, '75.5%'],
    [Number.NaN, null, null],
    ['0.9', null, null],
  ])('pool fraction %s', (fraction, percent, text) => {
    expect(poolPercent(fraction)).toBe(percent);
    expect(effectivePoolText(fraction)).toBe(text);
  });

  it('refuses to start without a chat model', () => {
    expect(preheatRefusal(null)).toBe('preheat.needModel');
    expect(preheatRefusal('org/tiny')).toBeNull();
  });

  // The core's text for a busy worker, as the preheat answers it and as the
  // status keeps it (after the error's category).
  const busy = 'worker_busy|常驻推理进程一直在处理其他请求，等待 30 秒后放弃；请稍后重试 / the resident worker stayed busy with other requests for 30 s; try again later';
  it.each([
    ['en', busy, 'The resident worker stayed busy with other requests for 30 s; try again later'],
    ['en', `推理错误: ${busy}`, 'The resident worker stayed busy with other requests for 30 s; try again later'],
    ['zh-CN', `推理错误: ${busy}`, '常驻推理进程一直在处理其他请求，等待 30 秒后放弃；请稍后重试'],
    ['en', '推理错误: worker_load|boom', '推理错误: worker_load|boom'],
    ['en', '未找到模型: org/a', '未找到模型: org/a'],
  ] as const)('in %s, %s reads %s', (locale, text, shown) => {
    expect(preheatErrorText(text, (key, params) => translate(dictionaries, locale, key, params))).toBe(shown);
  });

  // A run stopped by an unload is told as a stopped load is, in the window's
  // language; a real failure stays one.
  it.each([
    ['en', true, '', { kind: 'success', title: 'Model preheated' }],
    ['en', false, '模型在预热完成前已被卸载，未预热。', { kind: 'info', title: 'Preheat stopped', message: 'org/a was unloaded before its preheat finished; it is not preheated' }],
    ['zh-CN', false, '模型在预热完成前已被卸载，未预热。', { kind: 'info', title: '预热已停止', message: 'org/a 在预热完成前已被卸载，未预热' }],
    ['en', false, `推理错误: ${busy}`, { kind: 'error', title: 'The resident worker stayed busy with other requests for 30 s; try again later' }],
    ['en', false, '未找到模型: org/a', { kind: 'error', title: '未找到模型: org/a' }],
    ['en', false, '', { kind: 'error', title: 'Preheating failed' }],
  ] as const)('in %s, success %s with %j tells %j', (locale, success, failure, notice) => {
    expect(preheatNotice(success, failure, 'org/a', (key, params) => translate(dictionaries, locale, key, params))).toEqual(notice);
  });
});
