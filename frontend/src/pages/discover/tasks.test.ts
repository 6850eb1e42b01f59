import { describe, expect, it } from 'vitest';

import { type DownloadTask, normalizeDownloadTask } from '../../api/records';
import { resultAction, taskControls } from './tasks';

function task(change: Partial<DownloadTask>): DownloadTask {
  return normalizeDownloadTask({ id: 't', model_id: 'org/tiny-0.5b-mlx', total_bytes: 1000, downloaded_bytes: 400, ...change });
}

describe('task controls', () => {
  it.each([
    { status: 'Downloading', change: {}, controls: { pause: true, resume: null, bar: 40 } },
    { status: 'Paused', change: {}, controls: { pause: false, resume: 'hf.task.resume', bar: 40 } },
    { status: 'Failed', change: {}, controls: { pause: false, resume: 'hf.task.resume', bar: 40 } },
    { status: 'Pending', change: { downloaded_bytes: 0 }, controls: { pause: false, resume: 'hf.task.start', bar: 0 } },
    { status: 'Completed', change: {}, controls: { pause: false, resume: 'hf.task.resumeIncomplete', bar: 40 } },
    { status: 'Completed', change: { downloaded_bytes: 1000 }, controls: { pause: false, resume: null, bar: 100 } },
    { status: 'Cancelled', change: {}, controls: { pause: false, resume: null, bar: 40 } },
    { status: 'Downloading', change: { downloaded_bytes: 1200 }, controls: { pause: true, resume: null, bar: 100 } },
  ])('$status $change', ({ status, change, controls }) => {
    expect(taskControls(task({ status, ...change }))).toEqual(controls);
  });
});

const copy = (valid: boolean) => ({ id: 'org/tiny-0.5b-mlx', hf_repo: 'org/tiny-0.5b-mlx', local_path: '/models/org__tiny-0.5b-mlx', tags: ['local', 'mlx'], file_valid: valid });

describe('result button', () => {
  it.each([
    { name: 'a paused task', tasks: [task({ status: 'Paused' })], kind: 'resume' },
    { name: 'a running task', tasks: [task({ status: 'Downloading' })], kind: 'running' },
    { name: 'a cancelled task', tasks: [task({ status: 'Cancelled' })], kind: 'download' },
    { name: 'a finished task', tasks: [task({ status: 'Completed', downloaded_bytes: 1000 })], kind: 'finished' },
    { name: 'a short finished task', tasks: [task({ status: 'Completed' })], kind: 'resume' },
    {
      name: 'a finished and a running task',
      tasks: [task({ status: 'Completed', downloaded_bytes: 1000 }), task({ status: 'Downloading' })],
      kind: 'running',
    },
    { name: 'a task of another repository', tasks: [task({ status: 'Paused', model_id: 'org/other' })], kind: 'download' },
    // After a restart the task list may be empty while the library holds the copy.
    { name: 'no task and a complete copy in the library', tasks: [], library: [copy(true)], kind: 'finished' },
    { name: 'no task and a partial copy in the library', tasks: [], library: [copy(false)], kind: 'download' },
    { name: 'no task and a copy of another repository', tasks: [], library: [{ ...copy(true), hf_repo: 'org/other' }], kind: 'download' },
    { name: 'a paused task and a complete copy', tasks: [task({ status: 'Paused' })], library: [copy(true)], kind: 'resume' },
  ])('with $name: $kind', ({ tasks, library, kind }) => {
    expect(resultAction('org/tiny-0.5b-mlx', tasks, library).kind).toBe(kind);
  });

  it('resumes the first unfinished task of the repository', () => {
    const tasks = [task({ id: 'old', status: 'Cancelled' }), task({ id: 'live', status: 'Paused' })];
    expect(resultAction('org/tiny-0.5b-mlx', tasks)).toEqual({ kind: 'resume', task: tasks[1] });
  });
});
