// Filters and row texts of the application log page.

export const LOG_READ = { maxLines: 4000, maxBytes: 262144 } as const;
export const DIAGNOSTICS_READ = { maxLines: 8000, maxBytes: 524288 } as const;

export const LOG_CATEGORIES = ['app_startup', 'model_download', 'model_load', 'session_chat', 'mlx_resident', 'mlx_route', 'api_key_audit'] as const;
export const OTHER_CATEGORY = 'other';
export type LogCategory = (typeof LOG_CATEGORIES)[number] | typeof OTHER_CATEGORY;

export interface LogEntry {
  timestamp: string;
  level: string;
  target: string;
  origin: string;
  status: string;
  summary: string;
  detail_json: string;
  legacy_line?: string | null;
}

export interface LogFilters {
  category: LogCategory | null;
  search: string;
  /** "仅异常与警告": hide entries whose status is "normal". */
  problemsOnly: boolean;
}

export const NO_FILTERS: LogFilters = { category: null, search: '', problemsOnly: false };

/** An entry is in a category when its target contains the name; "other" when it contains none. */
export function inCategory(target: string, category: LogCategory): boolean {
  if (category === OTHER_CATEGORY) return !LOG_CATEGORIES.some((name) => target.includes(name));
  return target.includes(category);
}

/** Choosing the active category again clears it. */
export function toggleCategory(active: LogCategory | null, chosen: LogCategory): LogCategory | null {
  return active === chosen ? null : chosen;
}

export function filterEntries(entries: readonly LogEntry[], filters: LogFilters): LogEntry[] {
  const needle = filters.search.trim().toLowerCase();
  return entries.filter((entry) => {
    if (filters.category !== null && !inCategory(entry.target ?? '', filters.category)) return false;
    if (filters.problemsOnly && entry.status === 'normal') return false;
    if (needle !== '') {
      const haystack = `${entry.summary ?? ''}\n${entry.detail_json ?? ''}`.toLowerCase();
      if (!haystack.includes(needle)) return false;
    }
    return true;
  });
}

/** The empty-state key, or null when rows are shown. */
export function emptyStateKey(total: number, shown: number): string | null {
  if (total === 0) return 'app.logs.empty';
  return shown === 0 ? 'app.logs.noMatches' : null;
}

/** Entry time: parsed milliseconds, the text as it is when unparsable, or the no-time key when empty. */
export function entryTime(timestamp: string): { ms: number } | { raw: string } | { key: string } {
  const text = (timestamp ?? '').trim();
  if (text === '') return { key: 'app.logs.noTime' };
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? { raw: text } : { ms };
}

const STATUS_KEYS = new Map([
  ['warning', 'app.logs.status.warning'],
  ['error', 'app.logs.status.error'],
]);

/** "警告" and "异常" for their statuses; anything else reads "正常". */
export function statusKey(status: string): string {
  return STATUS_KEYS.get(status) ?? 'app.logs.status.normal';
}

export function originKey(origin: string): string {
  return origin === 'user' ? 'app.logs.origin.user' : 'app.logs.origin.system';
}

/** What expanding an entry shows: the detail JSON, or for a legacy line its summary. */
export function entryDetail(entry: LogEntry): string {
  return entry.legacy_line ? entry.summary : entry.detail_json;
}
