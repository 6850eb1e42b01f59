// Questions several pages ask of download tasks and local models.

import type { DownloadTask, Model } from './records';

type TaskFacts = Pick<DownloadTask, 'status' | 'total_bytes' | 'downloaded_bytes'>;
type LocalModel = Pick<Model, 'id' | 'hf_repo' | 'local_path' | 'tags'>;

// A "Completed" task with fewer bytes than expected can still be finished.
export function isResumable(task: TaskFacts): boolean {
  if (task.status === 'Paused' || task.status === 'Failed' || task.status === 'Pending') return true;
  return task.status === 'Completed' && task.total_bytes > 0 && task.downloaded_bytes < task.total_bytes;
}

export function isActiveOrResumable(task: TaskFacts): boolean {
  return task.status !== 'Cancelled' && (task.status === 'Downloading' || isResumable(task));
}

function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}

// The last component of a task's save path ("" when it has none).
export function taskFileName(task: Pick<DownloadTask, 'save_path'>): string {
  return lastComponent(task.save_path ?? '');
}

function sameFileName(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

// The repository a local model came from: its `hf_repo`, else its id up to "#".
export function localModelRepo(model: Pick<Model, 'id' | 'hf_repo'>): string {
  if (model.hf_repo && model.hf_repo.trim() !== '') return model.hf_repo;
  return model.id.split('#')[0];
}

// The file of a library entry that is one downloaded file, else undefined.
// The core's scan tags such an entry "gguf" and gives the file as its path; a
// model folder is never named as a file, whatever its name looks like
// ("org__m-0.5b", "org__m-v1.5").
export function localModelFileName(model: Pick<Model, 'local_path' | 'tags'>): string | undefined {
  if (!model.local_path || !model.tags.includes('gguf')) return undefined;
  return lastComponent(model.local_path) || undefined;
}

// A complete copy of the repository (and file, when one is asked for) in the
// local library: the library remembers downloads whose tasks are gone.
export function findCompleteLocalCopy<M extends Pick<Model, 'id' | 'hf_repo' | 'local_path' | 'tags' | 'file_valid'>>(
  models: readonly M[],
  repo: string,
  fileName?: string | null,
): M | undefined {
  return models.find((m) => {
    if (!m.file_valid || localModelRepo(m).toLowerCase() !== repo.toLowerCase()) return false;
    if (!fileName) return true;
    const name = localModelFileName(m);
    return name !== undefined && sameFileName(name, fileName);
  });
}

// The first task that is downloading or can be resumed for this local model.
export function findTaskForLocalModel<T extends DownloadTask>(tasks: readonly T[], model: LocalModel): T | undefined {
  const ids = new Set([model.id, model.id.split('#')[0]]);
  if (model.hf_repo) ids.add(model.hf_repo);
  const fileName = localModelFileName(model);
  return tasks.find((task) => {
    if (!isActiveOrResumable(task) || !ids.has(task.model_id)) return false;
    if (fileName === undefined) return true;
    const name = taskFileName(task);
    return name === '' || sameFileName(name, fileName);
  });
}

// A task that ran to its end: "Completed" with every expected byte.
export function isFinishedDownload(task: TaskFacts): boolean {
  return task.status === 'Completed' && task.total_bytes > 0 && task.downloaded_bytes >= task.total_bytes;
}

// Whether a task downloads this repository (and file, when one is asked for).
function servesRequest(task: DownloadTask, repo: string, fileName?: string | null): boolean {
  if (task.model_id !== repo || task.status === 'Cancelled') return false;
  if (!fileName) return true;
  const name = taskFileName(task);
  return name === '' || sameFileName(name, fileName);
}

// A task for this repository (and file) that a new download request should
// reuse instead of creating another: running, waiting, or unfinished.
export function findExistingTask<T extends DownloadTask>(
  tasks: readonly T[],
  repo: string,
  fileName?: string | null,
): T | undefined {
  return tasks.find((task) => {
    if (!servesRequest(task, repo, fileName)) return false;
    if (task.status === 'Downloading' || task.status === 'Pending') return true;
    if (task.status === 'Completed') return !isFinishedDownload(task);
    return isResumable(task);
  });
}

// A finished task for this repository (and file): the files are on disk.
export function findFinishedTask<T extends DownloadTask>(
  tasks: readonly T[],
  repo: string,
  fileName?: string | null,
): T | undefined {
  return tasks.find((task) => servesRequest(task, repo, fileName) && isFinishedDownload(task));
}

const INCOMPLETE_FILE_MARKS = [
  '尚未下载完成',
  '下载未完成',
  '文件过小',
  '文件过短',
  '魔数校验失败',
  '不是有效的 GGUF',
  '无法读取 GGUF',
  '可能尚未下载完成或已损坏',
];

// Whether a load error says the model file is unfinished or damaged.
export function isIncompleteFileError(text: string | null | undefined): boolean {
  return !!text && INCOMPLETE_FILE_MARKS.some((mark) => text.includes(mark));
}

// The load's answer when its model was unloaded before it finished, in the
// load's language (English, else Chinese).
const UNLOADED_DURING_LOAD = [
  'The model was unloaded before its load finished, so it is not loaded.',
  '模型在加载完成前已被卸载，未加载。',
];

// Whether a load ended because its model was unloaded meanwhile (no failure).
export function isUnloadedDuringLoad(text: string | null | undefined): boolean {
  return !!text && UNLOADED_DURING_LOAD.includes(text.trim());
}
