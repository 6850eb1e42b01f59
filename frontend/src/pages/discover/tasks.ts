// The download task list and the download button of a search result.

import { isActiveOrResumable, isResumable } from '../../api/predicates';
import type { DownloadTask } from '../../api/records';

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

// A result whose repository already has a running or unfinished task offers
// to continue that task; otherwise a new download.
export function resultAction<T extends DownloadTask>(repoId: string, tasks: readonly T[]): { kind: 'resume'; task: T } | { kind: 'download' } {
  const task = tasks.find((t) => t.model_id === repoId && isActiveOrResumable(t));
  return task ? { kind: 'resume', task } : { kind: 'download' };
}
