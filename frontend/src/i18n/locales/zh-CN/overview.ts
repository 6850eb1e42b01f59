export default {
  'overview.chatModel.none': '未选择',
  'overview.engine.empty': '引擎中暂无已加载的模型',
  'overview.engine.chatNotLoaded': '对话模型 {name} 未在引擎中加载，请在模型管理中重新加载。',
  'overview.turns.totals': '累计请求 {req} · 失败 {err}',
} satisfies Record<string, string>;
