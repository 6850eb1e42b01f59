export default {
  'app.cache.layerEmpty': '该层暂无已统计的文件',
  'app.cache.l3EmptyHint': '应用缓存暂无业务缓存文件；使用推荐、搜索等功能后会逐步生成',
  'app.cache.bizCountersSinceStart': '业务缓存命中与未命中计数自本次进程启动起累计',
  'app.cache.truncated': '文件过多，扫描已提前结束，数字可能偏小',
} satisfies Record<string, string>;
