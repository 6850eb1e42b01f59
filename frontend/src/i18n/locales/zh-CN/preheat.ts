export default {
  'preheat.status.completed': '已完成',
  'preheat.status.preheating': '预热中',
  'preheat.status.failed': '失败',
  'preheat.status.idle': '空闲',
  'preheat.strategy.predictive': '智能预测',
  'preheat.strategy.frequency': '频率优先',
  'preheat.strategy.custom': '自定义',
  'preheat.reserveLine': 'Metal 预占: {alloc} / {target} MB',
  'preheat.needModel': '请先选择模型',
} satisfies Record<string, string>;
