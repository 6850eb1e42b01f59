export default {
  'remote.err.port': '请输入有效端口（1–65535）',
  'remote.err.emptyData': '远程访问状态为空',
  'remote.err.ipc': '无法读取远程访问状态',
} satisfies Record<string, string>;
