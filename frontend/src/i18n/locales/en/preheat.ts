export default {
  'preheat.status.completed': 'Completed',
  'preheat.status.preheating': 'Preheating',
  'preheat.status.failed': 'Failed',
  'preheat.status.idle': 'Idle',
  'preheat.strategy.predictive': 'Predictive',
  'preheat.strategy.frequency': 'Frequency first',
  'preheat.strategy.custom': 'Custom',
  'preheat.reserveLine': 'Metal reserve: {alloc} / {target} MB',
  'preheat.needModel': 'Choose a model first',
} satisfies Record<string, string>;
