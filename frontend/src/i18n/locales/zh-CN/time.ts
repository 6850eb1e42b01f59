export default {
  'time.uptime.d': '{d} 天',
  'time.uptime.h': '{h} 小时',
  'time.uptime.m': '{m} 分',
  'time.ms': '{n} 毫秒',
  'time.s': '{n} 秒',
  'time.min': '{n} 分钟',
} satisfies Record<string, string>;
