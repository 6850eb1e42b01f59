// Texts the core composes in Chinese (messages, task errors) as the page
// shows them: as they came in the Chinese UI, in English words in the English
// one where their form is known; an unknown text as it came.

type Rule = { pattern: RegExp; english: (match: RegExpMatchArray) => string };

const plural = (count: string, noun: string) => (count === '1' ? noun : `${noun}s`);

// Each rule matches a whole text; the captured parts (names, addresses, the
// server's own words) are kept.
const RULES: readonly Rule[] = [
  { pattern: /^已卸载 (\d+) 个模型$/, english: (m) => `Unloaded ${m[1]} ${plural(m[1], 'model')}` },
  {
    pattern: /^已卸载 (\d+) 个模型，并停止了 (\d+) 个尚未完成的加载$/,
    english: (m) => `Unloaded ${m[1]} ${plural(m[1], 'model')} and stopped ${m[2]} ${plural(m[2], 'load')} that had not finished`,
  },
  { pattern: /^已停止 (\d+) 个尚未完成的加载$/, english: (m) => `Stopped ${m[1]} ${plural(m[1], 'load')} that had not finished` },
  { pattern: /^没有已加载的模型$/, english: () => 'No model is loaded' },
  {
    pattern: /^无法列出仓库文件（请检查仓库名或网络\/镜像设置）: ([\s\S]*)$/,
    english: (m) => `Could not list the repository's files (check the repository name, the network or the mirror settings): ${m[1]}`,
  },
  { pattern: /^HTTP错误: ([\s\S]*)$/, english: (m) => `HTTP error: ${m[1]}` },
  { pattern: /^打开文件失败: ([\s\S]*)$/, english: (m) => `Could not open the file: ${m[1]}` },
  { pattern: /^写入失败: ([\s\S]*)$/, english: (m) => `Could not write the file: ${m[1]}` },
  { pattern: /^无法创建下载锁文件: ([\s\S]*)$/, english: (m) => `Could not create the download's lock file: ${m[1]}` },
  { pattern: /^传输中断: ([\s\S]*)$/, english: (m) => `The transfer was interrupted: ${m[1]}` },
  { pattern: /^请求失败: ([\s\S]*)$/, english: (m) => `The request failed: ${m[1]}` },
  { pattern: /^仓库 (\S+) 中没有文件 ([\s\S]*)$/, english: (m) => `The repository ${m[1]} has no file ${m[2]}` },
  // A mirror test's failure: its kind, then the address and the transfer's
  // own words in brackets. They follow "connection failed: ", hence lower case.
  { pattern: /^连接超时（([\s\S]*)）$/, english: (m) => `timed out (${m[1]})` },
  { pattern: /^无法解析主机名（([\s\S]*)）$/, english: (m) => `the host name could not be resolved (${m[1]})` },
  { pattern: /^连接被拒绝或主机不可达（([\s\S]*)）$/, english: (m) => `connection refused or host unreachable (${m[1]})` },
  { pattern: /^TLS 握手或证书校验失败（([\s\S]*)）$/, english: (m) => `TLS handshake or certificate check failed (${m[1]})` },
  { pattern: /^镜像返回 HTTP ([^（]*)（([\s\S]*)）$/, english: (m) => `the mirror answered HTTP ${m[1]} (${m[2]})` },
  { pattern: /^请求未完成（([\s\S]*)）$/, english: (m) => `the request did not complete (${m[1]})` },
];

export function coreText(text: string, locale: string): string {
  if (locale !== 'en') return text;
  for (const rule of RULES) {
    const match = text.match(rule.pattern);
    if (match) return rule.english(match);
  }
  return text;
}
