import { describe, expect, it } from 'vitest';

import { errorText, toEnvelope } from './envelope';

describe('toEnvelope', () => {
  it.each([
    ['null', null, { success: true, data: null }],
    ['a plain value', [1, 2], { success: true, data: [1, 2] }],
    ['an object without a boolean success', { success: 'yes', x: 1 }, { success: true, data: { success: 'yes', x: 1 } }],
    ['a success that carries only a message', { success: true, message: 'ok' }, { success: true, data: 'ok' }],
    ['a success with data and a message', { success: true, data: 3, message: 'ok' }, { success: true, data: 3 }],
    [
      'a failure with a message',
      { success: false, message: '模型未加载' },
      { success: false, error: '模型未加载' },
    ],
    [
      'a failure whose error is an application error',
      { success: false, error: { NotFound: 'no such model' }, message: 'ignored' },
      { success: false, error: 'no such model' },
    ],
    ['a failure with a null error falls back to the message', { success: false, error: null, message: 'm' }, { success: false, error: 'm' }],
  ])('%s', (_name, raw, envelope) => {
    expect(toEnvelope(raw)).toEqual(envelope);
  });
});

describe('errorText', () => {
  const cyclic: Record<string, unknown> = { code: 1 };
  cyclic.self = cyclic;

  it.each<[string, unknown, string]>([
    ['nothing', undefined, ''],
    ['an empty text', '', ''],
    ['a text, trimmed', '  disk full \n', 'disk full'],
    ['an application error object', { NotFound: '模型不存在: m1' }, '模型不存在: m1'],
    ['the same object as JSON text', ' {"NotFound":"模型不存在: m1"} ', '模型不存在: m1'],
    ['JSON text without a variant stays as it came', '{"code":5}', '{"code":5}'],
    ['a brace that is not JSON', '{oops', '{oops'],
    ['the first variant key that holds a text', { Model: 7, Timeout: 'slow', Io: 'io' }, 'slow'],
    ['an error list joined', { error: ['first', { Io: 'second' }] }, 'first; second'],
    ['a message field', { message: 'm', error: 'e' }, 'm'],
    ['a msg field', { msg: 'short' }, 'short'],
    ['an object with no text field as JSON', { code: 3 }, '{"code":3}'],
    ['a thrown error', new Error('boom'), 'boom'],
    ['a thrown error without a message', new Error(''), 'Error'],
    ['an unserialisable object', cyclic, '未知错误'],
    ['a number', 42, '42'],
  ])('%s', (_name, reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});
