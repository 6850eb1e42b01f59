import { describe, expect, it } from 'vitest';
import { NO_FILTERS, emptyStateKey, entryDetail, entryTime, filterEntries, statusKey, toggleCategory, type LogEntry } from './filters';

function entry(target: string, status: string, summary: string, detail = '{}'): LogEntry {
  return { timestamp: '2026-12-15T02:00:00Z', level: 'INFO', target, origin: 'system', status, summary, detail_json: detail };
}

const entries = [
  entry('norvix::api_key_audit', 'normal', 'key created', '{"key_id":"abc"}'),
  entry('norvix::api_key_audit', 'warning', 'key rejected', '{"reason":"Invalid API key"}'),
  entry('norvix::mlx_resident', 'error', 'worker exited', '{"code":1}'),
  entry('tarvel::commands::common', 'normal', 'batch_completions: 3 requests', '{}'),
  entry('tarvel::commands::common', 'warning', 'batch slow', '{"Latency":"HIGH"}'),
  entry('norvix::mlx_route', 'normal', 'routed', '{}'),
];

const summaries = (list: LogEntry[]) => list.map((e) => e.summary);

describe('log filters', () => {
  it.each([
    ['no filter', NO_FILTERS, summaries(entries)],
    ['仅异常与警告 keeps warnings and errors', { ...NO_FILTERS, problemsOnly: true }, ['key rejected', 'worker exited', 'batch slow']],
    ['category by target', { ...NO_FILTERS, category: 'api_key_audit' as const }, ['key created', 'key rejected']],
    ['mlx_route is not mlx_resident', { ...NO_FILTERS, category: 'mlx_route' as const }, ['routed']],
    ['other: targets matching none of the seven', { ...NO_FILTERS, category: 'other' as const }, ['batch_completions: 3 requests', 'batch slow']],
    ['search in summary, any case', { ...NO_FILTERS, search: 'BATCH' }, ['batch_completions: 3 requests', 'batch slow']],
    ['search in detail JSON', { ...NO_FILTERS, search: 'invalid api' }, ['key rejected']],
    ['search in detail JSON, lower-case needle', { ...NO_FILTERS, search: 'latency' }, ['batch slow']],
    ['all three together', { category: 'other' as const, search: 'batch', problemsOnly: true }, ['batch slow']],
  ])('%s', (_name, filters, shown) => {
    expect(summaries(filterEntries(entries, filters))).toEqual(shown);
  });

  it('clears a category chosen again', () => {
    expect(toggleCategory(null, 'model_load')).toBe('model_load');
    expect(toggleCategory('model_load', 'model_load')).toBeNull();
    expect(toggleCategory('model_load', 'other')).toBe('other');
  });

  it.each([
    [0, 0, 'app.logs.empty'],
    [5, 0, 'app.logs.noMatches'],
    [5, 2, null],
  ])('%d entries with %d shown', (total, shown, key) => {
    expect(emptyStateKey(total, shown)).toBe(key);
  });
});

describe('log entry texts', () => {
  it.each([
    ['2026-12-15T02:00:00Z', { ms: Date.UTC(2026, 11, 15, 2, 0, 0) }],
    ['not a time', { raw: 'not a time' }],
    ['  ', { key: 'app.logs.noTime' }],
  ])('time %j', (timestamp, shown) => {
    expect(entryTime(timestamp)).toEqual(shown);
  });

  it.each([
    ['warning', 'app.logs.status.warning'],
    ['error', 'app.logs.status.error'],
    ['normal', 'app.logs.status.normal'],
    ['constructor', 'app.logs.status.normal'],
  ])('status %s reads %s', (status, key) => {
    expect(statusKey(status)).toBe(key);
  });

  it('expands a legacy line to its summary and others to their detail', () => {
    expect(entryDetail({ ...entries[0], legacy_line: '[INFO] started', summary: 'started' })).toBe('started');
    expect(entryDetail(entries[0])).toBe('{"key_id":"abc"}');
  });
});
