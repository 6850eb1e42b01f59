export default {
  'hf.memWarn': '粗估 Q4 级推理约需 {need} GB，当前可用约 {avail} GB，可能内存不足',
  'hf.task.resume': '继续下载',
  'hf.task.start': '开始下载',
  'hf.task.resumeIncomplete': '补全下载',
} satisfies Record<string, string>;
