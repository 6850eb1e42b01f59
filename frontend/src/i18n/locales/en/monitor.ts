export default {
  'monitor.cpuDeltaPending': 'The change shows after the next sample',
  'monitor.cpuDeltaFlat': 'About the same as the previous sample',
  'monitor.cpuDelta': '{d} against the previous sample',
  'monitor.memoryLine': 'Used {u} of {total} · available {a}',
  'monitor.diskLine': '{m} · used {u} / {total}',
  'monitor.noDisk': 'No local volume detected',
  'monitor.cores': '{l} logical',
  'monitor.coresWithPhysical': '{l} logical · {p} physical',
} satisfies Record<string, string>;
