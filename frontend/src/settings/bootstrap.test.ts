import { describe, expect, it } from 'vitest';

import { dictionaries, translate } from '../i18n';
import { bootstrapStatusFrom, bootstrapView } from './bootstrap';

describe('bootstrap progress', () => {
  const status = (fields: object) => bootstrapStatusFrom({ phase: 'pip', detail: '', percent: null, finished: false, success: false, ...fields })!;

  it.each([
    ['running with a percent', { percent: 40 }, { mark: 'running', percent: 40 }],
    ['a percent above 100', { percent: 140 }, { mark: 'running', percent: 0 }],
    ['finished well without a percent', { finished: true, success: true }, { mark: 'done', percent: 100 }],
    ['failed without a percent', { finished: true }, { mark: 'failed', percent: 0 }],
    ['failed part way', { finished: true, percent: 35 }, { mark: 'failed', percent: 35 }],
  ])('%s', (_name, fields, expected) => {
    expect(bootstrapView(status(fields))).toMatchObject(expected);
  });

  it('falls back for an empty detail and phase', () => {
    expect(bootstrapView(status({ phase: '', detail: '' }))).toMatchObject({ detail: null, phase: { raw: '—' } });
    expect(bootstrapView(status({ detail: '正在安装 mlx' }))).toMatchObject({ detail: '正在安装 mlx', phase: { raw: 'pip' } });
  });

  it('names every step the core reports by a dictionary text in both languages', () => {
    const phases = ['idle', 'bootstrap', 'deep_scan', 'retry', 'copy_requirements', 'venv_check', 'venv_create'];
    for (const phase of [...phases, 'pip_upgrade', 'pip_install', 'verify', 'ready', 'done', 'error']) {
      const view = bootstrapView(status({ phase }));
      expect(view.phase).toEqual({ key: `onboarding.mlx.phases.${phase}` });
      for (const locale of ['zh-CN', 'en'] as const) {
        expect(translate(dictionaries, locale, `onboarding.mlx.phases.${phase}`)).not.toMatch(/^onboarding\./);
      }
    }
  });

  it('reads the record whatever its success says, and refuses non-records', () => {
    expect(bootstrapStatusFrom({ phase: 'idle', detail: 'd', percent: null, finished: false, success: false })).toEqual({
      phase: 'idle',
      detail: 'd',
      percent: null,
      finished: false,
      success: false,
    });
    expect(bootstrapStatusFrom('idle')).toBeNull();
    expect(bootstrapStatusFrom(null)).toBeNull();
  });
});
