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
  // A download's failure as its row shows it: a size short of what was
  // expected, a file header that is not GGUF, a transfer that stopped.
  {
    pattern: /^文件未下完（(\d+) \/ (\d+) 字节），请点击「继续下载」续传$/,
    english: (m) => `The file is not fully downloaded (${m[1]} / ${m[2]} bytes). Press "Resume" to continue it`,
  },
  {
    pattern: /^多文件模型未下完（(\d+) \/ (\d+) 字节），请点击「继续下载」续传$/,
    english: (m) => `The model's files are not fully downloaded (${m[1]} / ${m[2]} bytes). Press "Resume" to continue them`,
  },
  {
    pattern: /^完整性校验未通过：本地 (\d+) \/ 预期 (\d+) 字节。请点击「继续下载」从断点续传。$/,
    english: (m) => `The integrity check failed: ${m[1]} of ${m[2]} bytes on disk. Press "Resume" to continue from there.`,
  },
  {
    pattern: /^下载未完成（本地 (\d+) \/ 预期 (\d+) 字节），可点「继续下载」续传$/,
    english: (m) => `The download did not finish (${m[1]} of ${m[2]} bytes on disk). Press "Resume" to continue it`,
  },
  {
    pattern: /^分文件未完成（(\d+) \/ (\d+) 字节），可继续下载续传$/,
    english: (m) => `A file of the model did not finish (${m[1]} / ${m[2]} bytes). Press "Resume" to continue it`,
  },
  {
    pattern: /^多文件未全部下完（本地合计 (\d+) \/ 预期 (\d+) 字节），可点「继续下载」续传$/,
    english: (m) => `Not every file of the model finished (${m[1]} of ${m[2]} bytes on disk). Press "Resume" to continue them`,
  },
  {
    pattern: /^下载结果比预期长（本地 (\d+) \/ 预期 (\d+) 字节），已删除，请点击「继续下载」重新下载$/,
    english: (m) => `The download came out longer than expected (${m[1]} / ${m[2]} bytes) and was deleted. Press "Resume" to download it again`,
  },
  {
    pattern: /^文件头不是有效 GGUF（可能损坏）。请删除后重新下载或换镜像。$/,
    english: () => 'The file header is not a valid GGUF header (the file may be damaged). Delete it and download again, or switch mirrors.',
  },
  {
    pattern: /^完整性校验：文件头不是有效 GGUF（可能损坏或未下完）。请点击「继续下载」续传或删除后重下。$/,
    english: () => 'Integrity check: the file header is not a valid GGUF header (the file may be damaged or unfinished). Press "Resume" to continue, or delete it and download again.',
  },
  {
    pattern: /^本地已达 100% 但 GGUF 文件头无效（可能末尾未写完）。请点击「继续下载」或删除后重下。$/,
    english: () => 'The file reached 100% but its GGUF header is not valid (its end may not have been written). Press "Resume", or delete it and download again.',
  },
  {
    pattern: /^多文件任务中某个 GGUF 头无效（可能损坏）。请继续下载或删除后重试。$/,
    english: () => 'A GGUF header in this multi-file download is not valid (it may be damaged). Resume the download, or delete it and try again.',
  },
  {
    pattern: /^多文件任务中 GGUF 头无效（可能损坏），请继续下载或删除后重试$/,
    english: () => 'A GGUF header in this multi-file download is not valid (it may be damaged). Resume the download, or delete it and try again',
  },
  { pattern: /^GGUF 文件头无效$/, english: () => 'The GGUF file header is not valid' },
  {
    pattern: /^下载已中断（未在传输中），请点击「继续下载」从断点续传。$/,
    english: () => 'The download was interrupted (no transfer is running). Press "Resume" to continue from where it stopped.',
  },
  {
    pattern: /^另一个下载正在写入此文件（可能在另一个 Norvix 进程中），请稍后再点「继续下载」$/,
    english: () => 'Another download is writing this file (perhaps in another Norvix process). Press "Resume" again later',
  },
  { pattern: /^创建目录失败: ([\s\S]*)$/, english: (m) => `Could not create the folder: ${m[1]}` },
  // A cache layer cleared, or found missing (the app cache's answer adds that
  // the other layers were left alone); the folder and the size stay as given.
  {
    pattern: /^已清空 (L1 HF Hub 缓存目录|L2 本机模型目录|L3 应用缓存目录)（([\s\S]*)），释放约 ([^。]*)。( Hugging Face Hub 与本机模型目录未修改。)?$/,
    english: (m) => `Cleared the ${cacheLayer(m[1])} (${m[2]}), freeing about ${m[3]}.${m[4] ? UNTOUCHED : ''}`,
  },
  {
    pattern: /^(L1 HF Hub 缓存目录|L2 本机模型目录|L3 应用缓存目录) 目录不存在，无需清空。( Hugging Face Hub 与本机模型目录未修改。)?$/,
    english: (m) => `The ${cacheLayer(m[1])} does not exist; there is nothing to clear.${m[2] ? UNTOUCHED : ''}`,
  },
  {
    pattern: /^已清空 (L1 HF Hub 缓存目录|L2 本机模型目录|L3 应用缓存目录)（([\s\S]*)）中可删除的部分，释放约 ([^；]*)；未能删除: ([\s\S]*)$/,
    english: (m) => `Cleared what could be removed from the ${cacheLayer(m[1])} (${m[2]}), freeing about ${m[3]}; could not remove: ${leftList(m[4])}`,
  },
  {
    pattern: /^(统计|删除|重建) (L1 HF Hub 缓存目录|L2 本机模型目录|L3 应用缓存目录) 目录失败: ([\s\S]*)$/,
    english: (m) => `Could not ${{ 统计: 'measure', 删除: 'remove', 重建: 'recreate' }[m[1]]} the ${cacheLayer(m[2])}: ${m[3]}`,
  },
  {
    pattern: /^有下载任务正在进行，请暂停或等待完成后再清空 L2 本机模型目录$/,
    english: () => 'A download is running: pause it or wait until it finishes before clearing the L2 local models folder',
  },
  // A load's success.
  {
    pattern: /^模型已加载并通过试推理（MLX 可正常生成，约 ([^）]*)）。([\s\S]*)$/,
    english: (m) => `Model loaded and verified (MLX OK, ~${m[1]}).${m[2] ? ` ${coreText(m[2], 'en')}` : ''}`,
  },
  { pattern: /^模型已在运行状态中: ([\s\S]*)$/, english: (m) => `Model already loaded: ${m[1]}` },
  {
    pattern: /^KV 缓存量化分组大小 (\d+) 不适用于该模型的注意力头维度 ([^（]*)（MLX 需要能整除它的 32、64 或 128），(?:已改用分组大小 (\d+)。|该模型已关闭 KV 缓存量化。)$/,
    english: (m) =>
      `The KV-cache group size ${m[1]} does not fit this model's attention head size ${m[2]} (MLX needs 32, 64 or 128 dividing it); ` +
      (m[3] ? `group size ${m[3]} is used instead.` : 'KV-cache quantization is off for this model.'),
  },
  // A mirror test's failure: its kind, then the address and the transfer's
  // own words in brackets. They follow "connection failed: ", hence lower case.
  { pattern: /^连接超时（([\s\S]*)）$/, english: (m) => `timed out (${m[1]})` },
  { pattern: /^无法解析主机名（([\s\S]*)）$/, english: (m) => `the host name could not be resolved (${m[1]})` },
  { pattern: /^连接被拒绝或主机不可达（([\s\S]*)）$/, english: (m) => `connection refused or host unreachable (${m[1]})` },
  { pattern: /^TLS 握手或证书校验失败（([\s\S]*)）$/, english: (m) => `TLS handshake or certificate check failed (${m[1]})` },
  { pattern: /^镜像返回 HTTP ([^（]*)（([\s\S]*)）$/, english: (m) => `the mirror answered HTTP ${m[1]} (${m[2]})` },
  { pattern: /^请求未完成（([\s\S]*)）$/, english: (m) => `the request did not complete (${m[1]})` },
];

const CACHE_LAYERS: Record<string, string> = {
  'L1 HF Hub 缓存目录': 'L1 Hugging Face Hub cache folder',
  'L2 本机模型目录': 'L2 local models folder',
  'L3 应用缓存目录': 'L3 app cache folder',
};
const cacheLayer = (label: string) => CACHE_LAYERS[label] ?? label;
// "a（why）、b（why） 等 12 项" in English punctuation.
const leftList = (text: string) =>
  text.replace(/ 等 (\d+) 项$/, ' ($1 in all)').replaceAll('）、', '), ').replaceAll('（', ' (').replaceAll('）', ')');
const UNTOUCHED = ' The Hugging Face Hub cache and the local models folder were not changed.';

export function coreText(text: string, locale: string): string {
  if (locale !== 'en') return text;
  for (const rule of RULES) {
    const match = text.match(rule.pattern);
    if (match) return rule.english(match);
  }
  return text;
}
