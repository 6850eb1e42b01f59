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
    // A download row's reasons.
    ['文件未下完（123544 / 123825 字节），请点击「继续下载」续传', 'The file is not fully downloaded (123544 / 123825 bytes). Press "Resume" to continue it'],
    ['多文件模型未下完（10 / 20 字节），请点击「继续下载」续传', 'The model\'s files are not fully downloaded (10 / 20 bytes). Press "Resume" to continue them'],
    ['完整性校验未通过：本地 5 / 预期 9 字节。请点击「继续下载」从断点续传。', 'The integrity check failed: 5 of 9 bytes on disk. Press "Resume" to continue from there.'],
    ['下载未完成（本地 5 / 预期 9 字节），可点「继续下载」续传', 'The download did not finish (5 of 9 bytes on disk). Press "Resume" to continue it'],
    ['分文件未完成（5 / 9 字节），可继续下载续传', 'A file of the model did not finish (5 / 9 bytes). Press "Resume" to continue it'],
    ['多文件未全部下完（本地合计 5 / 预期 9 字节），可点「继续下载」续传', 'Not every file of the model finished (5 of 9 bytes on disk). Press "Resume" to continue them'],
    ['下载结果比预期长（本地 10 / 预期 9 字节），已删除，请点击「继续下载」重新下载', 'The download came out longer than expected (10 / 9 bytes) and was deleted. Press "Resume" to download it again'],
    ['文件头不是有效 GGUF（可能损坏）。请删除后重新下载或换镜像。', 'The file header is not a valid GGUF header (the file may be damaged). Delete it and download again, or switch mirrors.'],
    [
      '完整性校验：文件头不是有效 GGUF（可能损坏或未下完）。请点击「继续下载」续传或删除后重下。',
      'Integrity check: the file header is not a valid GGUF header (the file may be damaged or unfinished). Press "Resume" to continue, or delete it and download again.',
    ],
    [
      '本地已达 100% 但 GGUF 文件头无效（可能末尾未写完）。请点击「继续下载」或删除后重下。',
      'The file reached 100% but its GGUF header is not valid (its end may not have been written). Press "Resume", or delete it and download again.',
    ],
    ['多文件任务中某个 GGUF 头无效（可能损坏）。请继续下载或删除后重试。', 'A GGUF header in this multi-file download is not valid (it may be damaged). Resume the download, or delete it and try again.'],
    ['多文件任务中 GGUF 头无效（可能损坏），请继续下载或删除后重试', 'A GGUF header in this multi-file download is not valid (it may be damaged). Resume the download, or delete it and try again'],
    ['GGUF 文件头无效', 'The GGUF file header is not valid'],
    ['下载已中断（未在传输中），请点击「继续下载」从断点续传。', 'The download was interrupted (no transfer is running). Press "Resume" to continue from where it stopped.'],
    ['另一个下载正在写入此文件（可能在另一个 Norvix 进程中），请稍后再点「继续下载」', 'Another download is writing this file (perhaps in another Norvix process). Press "Resume" again later'],
    ['创建目录失败: Permission denied', 'Could not create the folder: Permission denied'],
    // The cache layers' answers, with the folder and the size as given.
    [
      '已清空 L3 应用缓存目录（/h/.cache/norvix），释放约 1.5 KB。 Hugging Face Hub 与本机模型目录未修改。',
      'Cleared the L3 app cache folder (/h/.cache/norvix), freeing about 1.5 KB. The Hugging Face Hub cache and the local models folder were not changed.',
    ],
    ['已清空 L1 HF Hub 缓存目录（/h/hub），释放约 0 B。', 'Cleared the L1 Hugging Face Hub cache folder (/h/hub), freeing about 0 B.'],
    ['L1 HF Hub 缓存目录 目录不存在，无需清空。', 'The L1 Hugging Face Hub cache folder does not exist; there is nothing to clear.'],
    [
      '已清空 L3 应用缓存目录（/h/c）中可删除的部分，释放约 2.0 MB；未能删除: /h/c/a（Permission denied）、/h/c/b（Busy） 等 12 项',
      'Cleared what could be removed from the L3 app cache folder (/h/c), freeing about 2.0 MB; could not remove: /h/c/a (Permission denied), /h/c/b (Busy) (12 in all)',
    ],
    ['重建 L3 应用缓存目录 目录失败: Permission denied', 'Could not recreate the L3 app cache folder: Permission denied'],
    ['有下载任务正在进行，请暂停或等待完成后再清空 L2 本机模型目录', 'A download is running: pause it or wait until it finishes before clearing the L2 local models folder'],
    // A load's answer, with the worker's note on the KV-cache group size.
    ['模型已加载并通过试推理（MLX 可正常生成，约 850 ms）。', 'Model loaded and verified (MLX OK, ~850 ms).'],
    [
      '模型已加载并通过试推理（MLX 可正常生成，约 1.2s）。KV 缓存量化分组大小 64 不适用于该模型的注意力头维度 80（MLX 需要能整除它的 32、64 或 128），已改用分组大小 32。',
      "Model loaded and verified (MLX OK, ~1.2s). The KV-cache group size 64 does not fit this model's attention head size 80 (MLX needs 32, 64 or 128 dividing it); group size 32 is used instead.",
    ],
    ['模型已在运行状态中: org/m', 'Model already loaded: org/m'],
    // A text of unknown form is shown as it came.
    ['磁盘已满', '磁盘已满'],
  ])('%s', (text, english) => {
    expect(coreText(text, 'en')).toBe(english);
    expect(coreText(text, 'zh-CN')).toBe(text);
  });
});
