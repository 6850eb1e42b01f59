import { describe, expect, it } from 'vitest';

import { coreText } from './coreText';

describe('core texts in the page language', () => {
  const url = 'http://127.0.0.1:4100/cdn/org/broken/model.safetensors';
  it.each([
    ['已卸载 1 个模型', 'Unloaded 1 model'],
    ['已卸载 3 个模型', 'Unloaded 3 models'],
    // An unload that stopped loads still running counts them apart.
    ['已卸载 1 个模型，并停止了 1 个尚未完成的加载', 'Unloaded 1 model and stopped 1 load that had not finished'],
    ['已卸载 2 个模型，并停止了 3 个尚未完成的加载', 'Unloaded 2 models and stopped 3 loads that had not finished'],
    ['已停止 1 个尚未完成的加载', 'Stopped 1 load that had not finished'],
    ['没有已加载的模型', 'No model is loaded'],
    [
      '无法列出仓库文件（请检查仓库名或网络/镜像设置）: list files status',
      "Could not list the repository's files (check the repository name, the network or the mirror settings): list files status",
    ],
    [`HTTP错误: 500 Internal Server Error — ${url}`, `HTTP error: 500 Internal Server Error — ${url}`],
    ['打开文件失败: /home/u/Downloads/Norvix/models/org__m/model.safetensors: Is a directory', 'Could not open the file: /home/u/Downloads/Norvix/models/org__m/model.safetensors: Is a directory'],
    ['写入失败: /m/org__m/model.safetensors: File too large', 'Could not write the file: /m/org__m/model.safetensors: File too large'],
    ['无法创建下载锁文件: /m/org__m/.a.bin.norvix-lock: Is a directory', "Could not create the download's lock file: /m/org__m/.a.bin.norvix-lock: Is a directory"],
    ['传输中断: Transferred a partial file', 'The transfer was interrupted: Transferred a partial file'],
    ['请求失败: Couldn\'t connect to server', "The request failed: Couldn't connect to server"],
    ['仓库 acme/CutAgain-0.5b 中没有文件 acme__CutAgain-0.5b', 'The repository acme/CutAgain-0.5b has no file acme__CutAgain-0.5b'],
    // The failure kinds of a mirror test, the address and libcurl's words kept.
    ['连接超时（https://hf-mirror.com/: Connection timed out after 5001 milliseconds）', 'timed out (https://hf-mirror.com/: Connection timed out after 5001 milliseconds)'],
    ['无法解析主机名（https://hf-mirror.com/: Could not resolve host: hf-mirror.com）', 'the host name could not be resolved (https://hf-mirror.com/: Could not resolve host: hf-mirror.com)'],
    [
      '连接被拒绝或主机不可达（http://127.0.0.1:9/: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused）',
      'connection refused or host unreachable (http://127.0.0.1:9/: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused)',
    ],
    ['TLS 握手或证书校验失败（https://x.org/: SSL certificate problem: self-signed certificate）', 'TLS handshake or certificate check failed (https://x.org/: SSL certificate problem: self-signed certificate)'],
    ['镜像返回 HTTP 503 Service Unavailable（http://127.0.0.1:4100/）', 'the mirror answered HTTP 503 Service Unavailable (http://127.0.0.1:4100/)'],
    ['请求未完成（https://x.org/: too many redirects）', 'the request did not complete (https://x.org/: too many redirects)'],
    // A text of unknown form is shown as it came.
    ['磁盘已满', '磁盘已满'],
  ])('%s', (text, english) => {
    expect(coreText(text, 'en')).toBe(english);
    expect(coreText(text, 'zh-CN')).toBe(text);
  });
});
