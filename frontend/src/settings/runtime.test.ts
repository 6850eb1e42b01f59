import { describe, expect, it } from 'vitest';

import { dictionaries, translate } from '../i18n';
import { lastModeText, mlxLmVersion, recoveryStatusLine, routeMetricRows, speedPolicyView } from './runtime';

describe('speed policy block', () => {
  it('is hidden without speed mode or a speed-target model', () => {
    expect(speedPolicyView({ speedModeActive: false }, ['llama-3-8b-4bit'])).toBeNull();
  });

  it('shows the fallbacks for a loaded speed-target model', () => {
    expect(speedPolicyView({}, ['other', 'gemma-4-31b-4bit'])).toEqual({
      parallelSlots: 1,
      maxKvSize: 8192,
      sampling: 'extended',
      speedMode: 'false',
      reason: 'unknown',
      effectiveMaxKv: '—',
    });
  });

  it('shows the runtime values when it reports speed mode', () => {
    const info = {
      speedModeActive: true,
      enforcedParallelSlots: 2,
      enforcedMaxKvSize: 4096,
      coreSamplingOnly: true,
      speedModeReason: 'q4 target',
      effectiveMaxKv: 3072,
    };
    expect(speedPolicyView(info, [])).toEqual({
      parallelSlots: 2,
      maxKvSize: 4096,
      sampling: 'core-only',
      speedMode: 'true',
      reason: 'q4 target',
      effectiveMaxKv: '3072',
    });
  });
});

describe('runtime texts', () => {
  it.each([
    [{ stackVersions: { mlxLm: '0.28.1' } }, '0.28.1'],
    [{ stackVersions: { mlxLm: null } }, '—'],
    [null, '—'],
  ])('mlx-lm version of %j is %s', (info, expected) => {
    expect(mlxLmVersion(info)).toBe(expected);
  });

  it('route metrics fill their fallbacks', () => {
    const rows = Object.fromEntries(routeMetricRows({ mlxRouteMetrics: { requestsWithImages: 3, lastFirstTokenMs: null } }));
    expect(rows).toMatchObject({ requestsWithImages: '3', requestsWithoutImages: '0', lastMode: 'unknown', lastImageCount: '0', lastFirstTokenMs: '—' });
  });

  it('recovery line names never for a zero time and formats the others', () => {
    const texts: Record<string, string> = {
      'settings.recovery.never': '无',
      'settings.recovery.on': '开',
      'settings.recovery.off': '关',
    };
    const t = (key: string, params?: Record<string, string | number>) =>
      key === 'settings.recovery.statusLine' ? JSON.stringify(params) : key.startsWith('time.') ? `${params?.n} ${key}` : (texts[key] ?? key);
    const line = recoveryStatusLine(
      {
        watchdog_interval_secs: 60,
        recovery_cooldown_ms: 900000,
        resident_worker_effective: true,
        last_soft_recovery_ms: 1700000000000,
        last_hard_recovery_ms: 0,
      },
      t,
      (ms) => `at ${ms}`,
    );
    expect(JSON.parse(line)).toEqual({ s: '1 time.min', cooldown: '15 time.min', on: '开', t1: 'at 1700000000000', t2: '无' });
  });

  // The status line and the last route mode in each UI language, with no
  // word of the other language left in them.
  it.each([
    ['zh-CN', '看门狗每 30 秒检查一次 · 冷却 15 分钟 · 常驻推理进程 开 · 上次软恢复 无 · 上次硬恢复 无', '纯文本', '未知'],
    ['en', 'Watchdog every 30 s · cooldown 15 min · resident worker on · last soft recovery never · last hard recovery never', 'text only', 'unknown'],
  ] as const)('in %s', (locale, line, textOnly, unknown) => {
    const t = (key: string, params?: Record<string, string | number>) => translate(dictionaries, locale, key, params);
    const status = { watchdog_interval_secs: 30, recovery_cooldown_ms: 900000, resident_worker_effective: true };
    expect(recoveryStatusLine(status, t, String)).toBe(line);
    expect([lastModeText('text_only', t), lastModeText('unknown', t)]).toEqual([textOnly, unknown]);
  });
});
