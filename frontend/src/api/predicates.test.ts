import { describe, expect, it } from 'vitest';

import {
  findExistingTask,
  findTaskForLocalModel,
  isActiveOrResumable,
  isIncompleteFileError,
  isResumable,
  isUnloadedDuringLoad,
  localModelFileName,
  localModelRepo,
} from './predicates';
import { type DownloadTask, normalizeDownloadTask } from './records';

function task(fields: Partial<DownloadTask>): DownloadTask {
  return normalizeDownloadTask({ id: 't', model_id: 'org/m', total_bytes: 100, downloaded_bytes: 0, ...fields });
}

describe('task states', () => {
  it.each([
    ['Paused', 0, true, true],
    ['Failed', 0, true, true],
    ['Pending', 0, true, true],
    ['Downloading', 40, false, true],
    ['Completed', 100, false, false],
    ['Completed', 40, true, true],
    ['Cancelled', 40, false, false],
  ])('%s with %d of 100 bytes', (status, downloaded, resumable, activeOrResumable) => {
    const t = task({ status, downloaded_bytes: downloaded });
    expect(isResumable(t)).toBe(resumable);
    expect(isActiveOrResumable(t)).toBe(activeOrResumable);
  });
});

describe('local model names', () => {
  it.each([
    [{ id: 'org/m#q4.gguf', hf_repo: 'org/real' }, 'org/real'],
    [{ id: 'org/m#q4.gguf', hf_repo: '  ' }, 'org/m'],
    [{ id: 'plain' }, 'plain'],
  ])('repository of %j is %s', (model, repo) => {
    expect(localModelRepo(model)).toBe(repo);
  });

  // Only an entry the core lists as one downloaded file names a file; a model
  // folder never does, whatever its name ends in.
  const gguf = ['local', 'gguf'];
  const folder = ['local', 'mlx'];
  it.each<[string | undefined, string[], string | undefined]>([
    ['/lib/org__m/model-Q4_K_M.gguf', gguf, 'model-Q4_K_M.gguf'],
    ['C:\\lib\\m\\weights.gguf', gguf, 'weights.gguf'],
    ['/lib/acme__CutAgain-0.5b', folder, undefined],
    ['/lib/org__Qwen2-1.5B', folder, undefined],
    ['/lib/BAAI__bge-small-en-v1.5', [...folder, 'embedding'], undefined],
    ['/lib/meta__Llama-3.1', folder, undefined],
    ['/lib/org__m/model.safetensors', folder, undefined],
    [undefined, gguf, undefined],
  ])('file name of %s tagged %j', (localPath, tags, name) => {
    expect(localModelFileName({ local_path: localPath, tags })).toBe(name);
  });
});

describe('task of a local model', () => {
  const model = { id: 'org/m#m-q4.gguf', hf_repo: 'org/m', local_path: '/lib/org/m/m-q4.gguf', tags: ['local', 'gguf'] };

  it.each([
    ['a paused task for the same file', [task({ status: 'Paused', save_path: '/lib/org/m/M-Q4.GGUF' })], 0],
    ['a task without a file name', [task({ status: 'Failed', save_path: '' })], 0],
    ['a completed task is skipped for a later paused one', [task({ status: 'Completed', downloaded_bytes: 100 }), task({ id: 'b', status: 'Paused' })], 1],
    ['another file of the repository', [task({ status: 'Paused', save_path: '/lib/org/m/m-q8.gguf' })], -1],
    ['a task keyed by the id before "#"', [task({ model_id: 'org/m', status: 'Downloading' })], 0],
    ['another repository', [task({ model_id: 'org/other', status: 'Paused' })], -1],
  ])('%s', (_name, tasks, index) => {
    expect(findTaskForLocalModel(tasks, model)).toBe(index < 0 ? undefined : tasks[index]);
  });

  it('ignores the file name when the model has no local file', () => {
    const tasks = [task({ status: 'Paused', save_path: '/x/other.gguf' })];
    expect(findTaskForLocalModel(tasks, { id: 'org/m', tags: [] })).toBe(tasks[0]);
  });
});

describe('existing task for a repository and file', () => {
  it.each([
    ['downloading', { status: 'Downloading', downloaded_bytes: 10 }, true],
    ['pending', { status: 'Pending' }, true],
    ['paused', { status: 'Paused' }, true],
    ['completed and whole', { status: 'Completed', downloaded_bytes: 100 }, false],
    ['completed but short', { status: 'Completed', downloaded_bytes: 60 }, true],
    ['completed with no known size', { status: 'Completed', total_bytes: 0 }, true],
    ['cancelled', { status: 'Cancelled' }, false],
    ['another file', { status: 'Paused', save_path: '/d/b.gguf' }, false],
    ['the same file in other case', { status: 'Paused', save_path: '/d/A.GGUF' }, true],
    ['another repository', { status: 'Paused', model_id: 'org/x' }, false],
  ])('%s', (_name, fields, found) => {
    const tasks = [task(fields as Partial<DownloadTask>)];
    expect(findExistingTask(tasks, 'org/m', 'a.gguf')).toBe(found ? tasks[0] : undefined);
  });

  it('any file matches when none is asked for', () => {
    const tasks = [task({ status: 'Paused', save_path: '/d/b.gguf' })];
    expect(findExistingTask(tasks, 'org/m')).toBe(tasks[0]);
  });
});

describe('isIncompleteFileError', () => {
  it.each([
    ['加载失败：魔数校验失败 (got 0x00)', true],
    ['模型文件可能尚未下载完成或已损坏', true],
    ['/m/a.gguf 不是有效的 GGUF 文件', true],
    ['文件过短', true],
    ['内存不足', false],
    ['', false],
  ])('%s', (text, incomplete) => {
    expect(isIncompleteFileError(text)).toBe(incomplete);
  });
});

describe('isUnloadedDuringLoad', () => {
  it.each([
    ['The model was unloaded before its load finished, so it is not loaded.', true],
    ['模型在加载完成前已被卸载，未加载。', true],
    // A real failure, and the internal error it once was, are failures.
    ['Internal error: engine was not registered before verify.', false],
    ['Verify timed out (large models can take many minutes on first load).', false],
    ['', false],
  ])('%s', (text, unloaded) => {
    expect(isUnloadedDuringLoad(text)).toBe(unloaded);
  });
});
