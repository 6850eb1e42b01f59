export default {
  'batch.needPrompt': '请输入提示词',
  'batch.needRequests': '请先添加请求',
  'batch.needModel': '请先加载模型',
  'batch.done': '批处理完成: {ok}/{total}',
  'batch.failed': '批处理失败',
  'batch.sample.1': '用三句话介绍一下你自己。',
  'batch.sample.2': '把“今天天气很好”翻译成英文。',
  'batch.sample.3': '列出三种常见的排序算法，并各用一句话说明。',
  'batch.sample.4': '写一首关于秋天的四行短诗。',
  'batch.sample.5': '解释一下什么是 HTTP 状态码 404。',
} satisfies Record<string, string>;
