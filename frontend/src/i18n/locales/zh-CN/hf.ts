export default {
  'hf.memWarn': '粗估 Q4 级推理约需 {need} GB，当前可用约 {avail} GB，可能内存不足',
} satisfies Record<string, string>;
