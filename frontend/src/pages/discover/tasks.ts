// The download task list and the download button of a search result.

import { findCompleteLocalCopy, isFinishedDownload, isResumable } from '../../api/predicates';
import type { DownloadTask, Model } from '../../api/records';

type TaskFacts = Pick<DownloadTask, 'status' | 'total_bytes' | 'downloaded_bytes' | 'progress'>;

export interface TaskControls {
  pause: boolean;
  // The resume button's label key, or null when the task cannot be resumed.
  resume: string | null;
  // Progress bar width in percent.
  bar: number;
}

export function taskControls(task: TaskFacts): TaskControls {
  let resume: string | null = null;
  if (isResumable(task)) {
    if (task.status === 'Pending') resume = 'hf.task.start';
    else if (task.status === 'Completed') resume = 'hf.task.resumeIncomplete';
    else resume = 'hf.task.resume';
  }
  const progress = Number.isFinite(task.progress) ? task.progress : 0;
  return { pause: task.status === 'Downloading', resume, bar: Math.min(100, Math.max(0, progress)) };
}

export type ResultAction<T> =
  | { kind: 'running'; task: T }
  | { kind: 'resume'; task: T }
  | { kind: 'finished' }
  | { kind: 'download' };

// What a search result offers for its repository: the progress of its
// running task, continuing an unfinished one, the finished one (a finished
// task, or a complete copy in the library whose task is gone), or a new
// download. A running task wins over an older unfinished or finished one.
export function resultAction<T extends DownloadTask>(
  repoId: string,
  tasks: readonly T[],
  library: readonly Pick<Model, 'id' | 'hf_repo' | 'local_path' | 'tags' | 'file_valid'>[] = [],
): ResultAction<T> {
  const mine = tasks.filter((t) => t.model_id === repoId && t.status !== 'Cancelled');
  const running = mine.find((t) => t.status === 'Downloading');
  if (running) return { kind: 'running', task: running };
  const unfinished = mine.find(isResumable);
  if (unfinished) return { kind: 'resume', task: unfinished };
  const finished = mine.some(isFinishedDownload) || findCompleteLocalCopy(library, repoId) !== undefined;
  return finished ? { kind: 'finished' } : { kind: 'download' };
}

// Whether the list holds a task that is downloading now.
export function anyRunning(tasks: readonly Pick<DownloadTask, 'status'>[]): boolean {
  return tasks.some((t) => t.status === 'Downloading');
}
