import { describe, expect, it } from 'vitest';

import { coreText } from './coreText';

describe('core texts in the page language', () => {
  const url = 'http://127.0.0.1:4100/cdn/org/broken/model.safetensors';
  it.each([
    ['已卸载 1 个模型', 'Unloaded 1 model'],
    ['已卸载 3 个模型', 'Unloaded 3 models'],
    ['没有已加载的模型', 'No model is loaded'],
    [
      '无法列出仓库文件（请检查仓库名或网络/镜像设置）: list files status',
      "Could not list the repository's files (check the repository name, the network or the mirror settings): list files status",
    ],
    [`HTTP错误: 500 Internal Server Error — ${url}`, `HTTP error: 500 Internal Server Error — ${url}`],
    // A text of unknown form is shown as it came.
    ['磁盘已满', '磁盘已满'],
  ])('%s', (text, english) => {
    expect(coreText(text, 'en')).toBe(english);
    expect(coreText(text, 'zh-CN')).toBe(text);
  });
});
