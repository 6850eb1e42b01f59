export default {
  'time.uptime.d': '{d} 天',
  'time.uptime.h': '{h} 小时',
  'time.uptime.m': '{m} 分',
} satisfies Record<string, string>;
