import { describe, expect, it } from 'vitest';

import { type Model, normalizeDownloadTask, normalizeModel } from '../../api/records';
import { filterLocalModels, libraryMainAction } from './library';

const qwen = normalizeModel({
  id: 'org/qwen#qwen-q4.gguf',
  name: 'Qwen Chat',
  description: 'Bilingual assistant',
  author: 'org',
  tags: ['MLX', 'chat'],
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

  it.each([
    { name: 'a paused task of its file', model: invalid, tasks: [paused], chat: qwen.id, action: { kind: 'resume', task: paused } },
    { name: 'a paused task of another file', model: qwen, tasks: [otherFile], chat: null, action: { kind: 'load' } },
    { name: 'an invalid file', model: invalid, tasks: [otherFile], chat: null, action: { kind: 'redownload', repo: 'org/qwen', fileName: 'qwen-q4.gguf' } },
    { name: 'an invalid file still downloading', model: invalid, tasks: [running], chat: null, action: { kind: 'redownload', repo: 'org/qwen', fileName: 'qwen-q4.gguf' } },
    { name: 'the chat model', model: qwen, tasks: [], chat: qwen.id, action: { kind: 'loaded' } },
    { name: 'another chat model', model: tiny, tasks: [], chat: qwen.id, action: { kind: 'load' } },
  ])('$name', ({ model, tasks, chat, action }) => {
    expect(libraryMainAction(model, tasks, chat)).toEqual(action);
  });
});
