export default {
  'monitor.cpuDeltaPending': '等待下一次采样后显示变化',
  'monitor.cpuDeltaFlat': '相对上一采样点基本持平',
  'monitor.cpuDelta': '相对上一采样点 {d}',
  'monitor.memoryLine': '已用 {u} / 共 {total} · 可用 {a}',
  'monitor.diskLine': '{m} · 已用 {u} / {total}',
  'monitor.noDisk': '未检测到本地卷',
  'monitor.cores': '{l} 逻辑',
  'monitor.coresWithPhysical': '{l} 逻辑 · {p} 物理',
} satisfies Record<string, string>;
