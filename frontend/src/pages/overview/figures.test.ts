import { describe, expect, it } from 'vitest';

import { normalizeDownloadTask } from '../../api/records';
import { cacheBytes, cacheBytesText, chatModelLabel, chatModelNotLoaded, engineList, machineFigures, totalsText, unfinishedDownloads, uptimeParts, stackVersionsText, versionText } from './figures';

const models = [
  { id: 'org/tiny', name: 'Tiny' },
  { id: 'org/qwen#q4.gguf', name: 'Qwen', hf_repo: 'org/qwen' },
];

describe('engine and chat model', () => {
  it.each([
    { chat: null, loaded: ['org/tiny'], label: { key: 'overview.chatModel.none' }, warning: null },
    { chat: 'org/tiny', loaded: ['org/tiny'], label: { text: 'Tiny' }, warning: null },
    {
      chat: 'org/qwen',
      loaded: ['org/tiny'],
      label: { text: 'Qwen' },
      warning: { key: 'overview.engine.chatNotLoaded', params: { name: 'Qwen' } },
    },
    {
      chat: 'other/m',
      loaded: [],
      label: { text: 'other/m' },
      warning: { key: 'overview.engine.chatNotLoaded', params: { name: 'other/m' } },
    },
  ])('chat model $chat with $loaded loaded', ({ chat, loaded, label, warning }) => {
    expect(chatModelLabel(chat, models)).toEqual(label);
    expect(chatModelNotLoaded(chat, loaded, models)).toEqual(warning);
  });

  it('lists loaded ids by display name, or says none are loaded', () => {
    expect(engineList(['org/qwen', 'x/y'], models)).toEqual([
      { id: 'org/qwen', name: 'Qwen' },
      { id: 'x/y', name: 'x/y' },
    ]);
    expect(engineList([], models)).toEqual({ key: 'overview.engine.empty' });
  });

  it.each([
    ['0.31.1', '0.31.1'],
    ['', '—'],
    [null, '—'],
  ])('version %j → %s', (v, text) => {
    expect(versionText(v)).toBe(text);
  });

  it('shows the versions under the names the core reports them', () => {
    const reported = { python: '3.11.2', mlx: '0.30.4', mlxLm: '0.30.2', mlxVlm: null, transformers: null };
    expect(stackVersionsText(reported)).toBe('python 3.11.2 · mlx 0.30.4 · mlx-lm 0.30.2 · transformers —');
    expect(stackVersionsText(undefined)).toBe('python — · mlx — · mlx-lm — · transformers —');
  });

  it('totals default to zero', () => {
    expect(totalsText({ total_requests: 12, total_errors: 2 })).toEqual({ key: 'overview.turns.totals', params: { req: 12, err: 2 } });
    expect(totalsText(null)).toEqual({ key: 'overview.turns.totals', params: { req: 0, err: 0 } });
  });
});

describe('machine', () => {
  it.each([
    { status: { cpu_usage_percent: 12.345, memory_usage_mb: 6144.4, memory_total_mb: 16384 }, figures: { cpuPercent: '12.3', memoryPercent: '37.5', memoryUsed: '6144 / 16384 MiB' } },
    { status: { cpu_usage_percent: 0, memory_usage_mb: 100, memory_total_mb: 0 }, figures: { cpuPercent: '0.0', memoryPercent: '—', memoryUsed: '100 / 0 MiB' } },
  ])('$status', ({ status, figures }) => {
    expect(machineFigures(status)).toEqual(figures);
  });

  it.each([
    { seconds: 0, parts: null },
    { seconds: -3, parts: null },
    { seconds: 59, parts: [{ key: 'time.uptime.m', params: { m: 0 } }] },
    { seconds: 3_661, parts: [{ key: 'time.uptime.h', params: { h: 1 } }, { key: 'time.uptime.m', params: { m: 1 } }] },
    {
      seconds: 2 * 86_400 + 5 * 60,
      parts: [{ key: 'time.uptime.d', params: { d: 2 } }, { key: 'time.uptime.h', params: { h: 0 } }, { key: 'time.uptime.m', params: { m: 5 } }],
    },
  ])('uptime $seconds s', ({ seconds, parts }) => {
    expect(uptimeParts(seconds)).toEqual(parts);
  });
});

describe('cache bytes', () => {
  it('sums the layers, skipping layers without a byte count', () => {
    expect(cacheBytes({ stats: [{ total_bytes: 1024 }, {}, { total_bytes: 2048 }] })).toBe(3072);
    expect(cacheBytes({ stats: [] })).toBe(0);
    expect(cacheBytes(null)).toBe(0);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.50 KB'],
    [5 * 1024 ** 2 + 300 * 1024, '5.29 MB'],
    [3 * 1024 ** 3 + 1024 ** 3 / 8, '3.13 GB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(cacheBytesText(bytes)).toBe(text);
  });
});

describe('unfinished downloads', () => {
  it('counts running and resumable tasks and shows the first six by name or id', () => {
    const statuses = ['Downloading', 'Cancelled', 'Paused', 'Completed', 'Failed', 'Pending', 'Downloading', 'Paused', 'Paused'];
    const tasks = statuses.map((status, i) =>
      normalizeDownloadTask({ id: `t${i}`, model_id: `org/m${i}`, model_name: i === 0 ? 'Tiny' : '', status, total_bytes: 10, downloaded_bytes: 10 }),
    );
    const result = unfinishedDownloads(tasks);
    expect(result.count).toBe(7);
    expect(result.shown.map((d) => [d.id, d.name])).toEqual([
      ['t0', 'Tiny'],
      ['t2', 'org/m2'],
      ['t4', 'org/m4'],
      ['t5', 'org/m5'],
      ['t6', 'org/m6'],
      ['t7', 'org/m7'],
    ]);
  });
});
