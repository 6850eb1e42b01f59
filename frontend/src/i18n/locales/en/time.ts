export default {
  'time.uptime.d': '{d} d',
  'time.uptime.h': '{h} h',
  'time.uptime.m': '{m} min',
} satisfies Record<string, string>;
