import { describe, expect, it } from 'vitest';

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
    expect(bootstrapView(status({ phase: '', detail: '' }))).toMatchObject({ detail: null, phase: '—' });
    expect(bootstrapView(status({ detail: '正在安装 mlx' }))).toMatchObject({ detail: '正在安装 mlx', phase: 'pip' });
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
