export default {
  'perf.recommendFail': '本次压测出现失败请求，建议并发不超过 {n} 个用户',
  'perf.recommendStress': '延迟尾部明显拉长，建议并发约 {n} 个用户',
  'perf.recommendOk': '延迟平稳，当前 {n} 个并发用户可以承受',
  'perf.recommendModerate': '延迟略有波动，建议并发约 {n} 个用户',
  'perf.phaseWarmup': '预热',
  'perf.phaseMeasure': '测量',
  'perf.defaultPrompt': '用一句话说明什么是机器学习。',
  'perf.autoTuneNeedModel': '请先选择本地模型并确保上方模型路径可用。',
  'perf.autoTuneProgress': '进度 {cur}/{total}，threads={threads}{err}',
  'perf.autoTuneBest': '最优 threads={threads}，generation_tps≈{tps}',
  'perf.autoTunePersisted': '已写入 profile',
} satisfies Record<string, string>;
