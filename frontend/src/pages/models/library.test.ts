import { describe, expect, it } from 'vitest';

import { type Model, normalizeDownloadTask, normalizeModel } from '../../api/records';
import { filterLocalModels, invalidCopyText, libraryMainAction } from './library';

const qwen = normalizeModel({
  id: 'org/qwen#qwen-q4.gguf',
  name: 'Qwen Chat',
  description: 'Bilingual assistant',
  author: 'org',
  tags: ['MLX', 'chat', 'gguf'],
  hf_repo: 'org/qwen',
  local_path: '/models/org/qwen/qwen-q4.gguf',
});
const tiny = normalizeModel({ id: 'org/tiny', name: 'Tiny', description: 'small', author: 'someone', tags: [], local_path: '/models/org/tiny' });

describe('library search', () => {
  it.each([
    { query: '', ids: [qwen.id, tiny.id] },
    { query: '  qwen ', ids: [qwen.id] },
    { query: 'BILINGUAL', ids: [qwen.id] },
    { query: 'someone', ids: [tiny.id] },
    { query: 'mlx', ids: [qwen.id] },
    { query: 'org/tiny', ids: [] },
  ])('"$query" finds $ids', ({ query, ids }) => {
    expect(filterLocalModels([qwen, tiny], query).map((m) => m.id)).toEqual(ids);
  });
});

describe('library main button', () => {
  const paused = normalizeDownloadTask({ id: 'p', model_id: 'org/qwen', status: 'Paused', save_path: '/dl/QWEN-Q4.GGUF', total_bytes: 10, downloaded_bytes: 4 });
  const otherFile = normalizeDownloadTask({ id: 'o', model_id: 'org/qwen', status: 'Paused', save_path: '/dl/qwen-q8.gguf', total_bytes: 10, downloaded_bytes: 4 });
  const running = normalizeDownloadTask({ id: 'r', model_id: 'org/qwen', status: 'Downloading', save_path: '', total_bytes: 10, downloaded_bytes: 4 });
  const invalid: Model = { ...qwen, file_valid: false };
  const bge = normalizeModel({ id: 'BAAI/bge-small-en-v1.5', name: 'bge-small-en-v1.5', architecture: 'embedding', tags: ['local', 'mlx', 'embedding'], hf_repo: 'BAAI/bge-small-en-v1.5', local_path: '/models/BAAI__bge-small-en-v1.5' });
  // A model folder whose name ends like a file: a force-cancelled download of it.
  const cutFolder = normalizeModel({ id: 'acme/CutAgain-0.5b', name: 'CutAgain-0.5b', tags: ['local', 'mlx'], hf_repo: 'acme/CutAgain-0.5b', local_path: '/models/acme__CutAgain-0.5b', file_valid: false, file_validation_code: 'download_unfinished' });

  // `loaded` is the engine's list of loaded ids, `loading` the loads this
  // window still waits for.
  it.each([
    { name: 'a paused task of its file', model: invalid, tasks: [paused], loaded: [qwen.id], loading: [], action: { kind: 'resume', task: paused } },
    { name: 'a paused task of another file', model: qwen, tasks: [otherFile], loaded: [], loading: [], action: { kind: 'load' } },
    { name: 'an invalid file', model: invalid, tasks: [otherFile], loaded: [], loading: [], action: { kind: 'redownload', repo: 'org/qwen', fileName: 'qwen-q4.gguf' } },
    { name: 'an invalid file still downloading', model: invalid, tasks: [running], loaded: [], loading: [], action: { kind: 'redownload', repo: 'org/qwen', fileName: 'qwen-q4.gguf' } },
    { name: 'an embedding model', model: bge, tasks: [], loaded: [], loading: [], action: { kind: 'embedding' } },
    { name: 'an embedding model still downloading', model: { ...bge, file_valid: false }, tasks: [], loaded: [], loading: [], action: { kind: 'redownload', repo: 'BAAI/bge-small-en-v1.5', fileName: undefined } },
    { name: 'a cut download of a folder named like a file', model: cutFolder, tasks: [], loaded: [], loading: [], action: { kind: 'redownload', repo: 'acme/CutAgain-0.5b', fileName: undefined } },
    { name: 'a loaded model', model: qwen, tasks: [], loaded: [tiny.id, qwen.id], loading: [], action: { kind: 'loaded' } },
    { name: 'a model whose load runs', model: qwen, tasks: [], loaded: [qwen.id], loading: [qwen.id], action: { kind: 'loading' } },
    { name: 'a model not loaded beside a loaded one', model: tiny, tasks: [], loaded: [qwen.id], loading: [], action: { kind: 'load' } },
  ])('$name', ({ model, tasks, loaded, loading, action }) => {
    expect(libraryMainAction(model, tasks, loaded, loading)).toEqual(action);
  });
});

describe('why a copy cannot be loaded', () => {
  const unfinished = '该模型仍在下载中或上次下载未完成。请先在「下载任务」中等待全部完成（或继续下载至成功）后再加载。';
  const cut: Model = normalizeModel({ ...tiny, hf_repo: 'org/tiny', file_valid: false, file_validation_error: unfinished, file_validation_code: 'download_unfinished' });
  const task = normalizeDownloadTask({ id: 't', model_id: 'org/tiny', status: 'Downloading', save_path: '/models/org__tiny', total_bytes: 10, downloaded_bytes: 4 });
  const empty = '「model.safetensors」为空文件';

  // The card's words follow the core's code, never its (Chinese) text.
  it.each([
    { name: 'an unfinished download whose task was cancelled', model: cut, tasks: [], text: { key: 'app.models.lib.unfinishedNoTask' } },
    { name: 'an unfinished download with its task', model: cut, tasks: [task], text: { key: 'app.models.lib.unfinishedWithTask' } },
    // Its task has ended: nothing to wait for.
    {
      name: 'an unfinished download whose task failed',
      model: cut,
      tasks: [{ ...task, status: 'Failed' as const, error: 'HTTP错误: 500' }],
      text: { key: 'app.models.lib.downloadFailed', params: { reason: 'HTTP错误: 500' } },
    },
    { name: 'files that do not make a model', model: { ...cut, file_validation_error: empty, file_validation_code: 'model_files_invalid' }, tasks: [], text: { key: 'app.models.lib.filesInvalid' } },
    { name: 'a reason without a code', model: { ...cut, file_validation_error: empty, file_validation_code: undefined }, tasks: [], text: empty },
    { name: 'no reason given', model: { ...cut, file_validation_error: undefined, file_validation_code: undefined }, tasks: [], text: { key: 'app.models.lib.invalid' } },
  ])('$name', ({ model, tasks, text }) => {
    expect(invalidCopyText(model, tasks)).toEqual(text);
  });
});
