import { describe, expect, it } from 'vitest';

import {
  normalizeBatchResult,
  normalizeCacheStats,
  normalizeChatSessions,
  normalizeDownloadTask,
  normalizeModel,
  normalizeSmartRecommendations,
} from './records';

describe('normalizeModel', () => {
  it('fills every field of a bare record', () => {
    expect(normalizeModel({ id: 'm1' })).toEqual({
      id: 'm1',
      name: '',
      description: '',
      author: '',
      parameters: '',
      architecture: '',
      download_url: '',
      size_bytes: 0,
      max_context_length: 0,
      quantization_formats: [],
      tags: [],
      file_valid: true,
    });
  });

  it.each([
    ['a known capability is kept', { capability: 'vision_chat' }, 'vision_chat'],
    ['an unknown capability is dropped', { capability: 'audio' }, undefined],
    ['a capability that is not a text is dropped', { capability: 3 }, undefined],
  ])('%s', (_name, raw, capability) => {
    const model = normalizeModel({ id: 'm', ...raw });
    expect(model.capability).toBe(capability);
    expect('capability' in model).toBe(capability !== undefined);
  });

  it('keeps given values and replaces ones of the wrong kind', () => {
    const model = normalizeModel({
      id: 'org/m#q4.gguf',
      size_bytes: '12',
      tags: 'chat',
      quantization_formats: ['Q4_K_M'],
      hf_repo: 'org/m',
      local_path: null,
      file_valid: false,
      file_validation_error: '文件过小',
      is_loaded: true,
    });
    expect(model).toMatchObject({
      size_bytes: 0,
      tags: [],
      quantization_formats: ['Q4_K_M'],
      hf_repo: 'org/m',
      file_valid: false,
      file_validation_error: '文件过小',
      is_loaded: true,
    });
    expect('local_path' in model).toBe(false);
  });
});

describe('normalizeDownloadTask', () => {
  it.each([
    ['total 0 keeps the task progress', { total_bytes: 0, downloaded_bytes: 50, progress: 37 }, { progress: 37 }],
    ['progress from the bytes when the total is known', { total_bytes: 300, downloaded_bytes: 100, progress: 5 }, { progress: 33 }],
    // 31.59 of 31.71 KB is not yet all of it: the figure reads 100 only at the end.
    ['progress never reaches 100 before the last byte', { total_bytes: 32_471, downloaded_bytes: 32_348, progress: 99.6 }, { progress: 99 }],
    ['progress 100 at the last byte', { total_bytes: 32_471, downloaded_bytes: 32_471 }, { progress: 100 }],
    ['no progress at all', {}, { progress: 0, status: 'Pending', mirror: 'hf-mirror', save_path: '', speed_bps: 0 }],
    ['save path from local_path', { local_path: '/m/a.gguf' }, { save_path: '/m/a.gguf' }],
    ['speed from speed_bytes_per_sec', { speed_bytes_per_sec: 2048 }, { speed_bps: 2048 }],
    ['speed_bps first', { speed_bps: 10, speed_bytes_per_sec: 2048 }, { speed_bps: 10 }],
    ['error from error_message first', { error_message: 'disk', error: 'other' }, { error: 'disk' }],
    ['error from error', { error_message: null, error: 'net' }, { error: 'net' }],
  ])('%s', (_name, raw, expected) => {
    expect(normalizeDownloadTask({ id: 't', model_id: 'org/m', status: 'Pending', ...raw })).toMatchObject(expected);
  });

  it('leaves out an absent error and start and completion times', () => {
    const task = normalizeDownloadTask({ id: 't', error_message: null, started_at: null, created_at: 9 });
    expect(task.created_at).toBe(9);
    expect('error' in task || 'started_at' in task || 'completed_at' in task).toBe(false);
  });
});

describe('other records', () => {
  it('chat session summaries', () => {
    expect(normalizeChatSessions([{ id: 's', modelId: 'm', title: 'T', messageCount: 2 }, { id: 'x', title: 4 }])).toEqual([
      { id: 's', modelId: 'm', title: 'T', createdAt: 0, updatedAt: 0, messageCount: 2 },
      { id: 'x', modelId: '', title: null, createdAt: 0, updatedAt: 0, messageCount: 0 },
    ]);
    expect(normalizeChatSessions(null)).toEqual([]);
  });

  it.each([
    ['average latency given', { avg_latency_ms: 12, total_duration_ms: 99 }, 12],
    ['falls back to the total duration', { total_duration_ms: 99 }, 99],
    ['neither', {}, 0],
  ])('batch statistics: %s', (_name, stats, latency) => {
    const result = normalizeBatchResult({ responses: [{ ok: 1 }], stats: { total_requests: 3, ...stats } });
    expect(result.responses).toEqual([{ ok: 1 }]);
    expect(result.stats).toMatchObject({ total_requests: 3, failed_requests: 0, avg_latency_ms: latency });
  });

  it('smart recommendations', () => {
    const r = normalizeSmartRecommendations({
      memory_total_mb: 16384,
      best_local_model: { id: 'l', capability: 'x' },
      ranked_catalog: [{ rank: 1, model: { id: 'c' }, fit_tier: 'good' }],
    });
    expect(r).toMatchObject({
      memory_total_mb: 16384,
      memory_available_mb: 0,
      recommended_download_quantization: 'q4_k_m',
      fp4_note_zh: '',
      best_catalog_model: null,
      ranked_catalog: [{ rank: 1, fit_tier: 'good', est_ram_mb: 0, rationale_zh: '', model: { id: 'c', tags: [] } }],
    });
    expect(r.best_local_model).toMatchObject({ id: 'l', name: '' });
    expect(r.best_local_model && 'capability' in r.best_local_model).toBe(false);
  });

  it.each([
    ['a list', [{ layer: 'l1' }], { stats: [{ layer: 'l1' }] }],
    ['an object with stats', { stats: [{ layer: 'l2' }], total: 1 }, { stats: [{ layer: 'l2' }], total: 1 }],
    ['an object without stats', { total: 1 }, { stats: [] }],
    ['null', null, { stats: [] }],
  ])('cache statistics from %s', (_name, raw, expected) => {
    expect(normalizeCacheStats(raw)).toEqual(expected);
  });
});
