export default {
  'app.logs.empty': '暂无日志记录',
  'app.logs.noMatches': '没有符合筛选条件的日志',
  'app.logs.noTime': '（无时间）',
  'app.logs.problemsOnly': '仅异常与警告',
  'app.logs.origin.user': '用户',
  'app.logs.origin.system': '系统',
  'app.logs.status.normal': '正常',
  'app.logs.status.warning': '警告',
  'app.logs.status.error': '异常',
} satisfies Record<string, string>;
