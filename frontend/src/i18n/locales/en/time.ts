export default {
  'time.uptime.d': '{d} d',
  'time.uptime.h': '{h} h',
  'time.uptime.m': '{m} min',
  'time.ms': '{n} ms',
  'time.s': '{n} s',
  'time.min': '{n} min',
} satisfies Record<string, string>;
