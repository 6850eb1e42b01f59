import { describe, expect, it } from 'vitest';

import { runtimeBanner } from './runtime';

describe('runtime banner', () => {
  it.each([
    {
      name: 'placeholder replies name the model path variable',
      info: { likelyMock: true, mlxLmImportOk: true, mlxScriptFound: false },
      banner: { kind: 'warning', text: { key: 'chat.runtime.mock', params: { variable: 'VESMAR_MODEL_PATH' } } },
    },
    {
      name: 'a working setup is ready with its script',
      info: { likelyMock: false, mlxLmImportOk: true, mlxScriptFound: true },
      banner: { kind: 'ready', text: { key: 'chat.runtime.ready' }, detail: { key: 'chat.runtime.scriptFound' } },
    },
    {
      name: 'a missing mlx-lm names the interpreter',
      info: { likelyMock: false, mlxLmImportOk: false, pythonHint: '/usr/bin/python3' },
      banner: { kind: 'warning', text: { key: 'chat.runtime.noMlx', params: { python: '/usr/bin/python3' } } },
    },
  ])('$name', ({ info, banner }) => {
    expect(runtimeBanner(info)).toEqual(banner);
  });
});
