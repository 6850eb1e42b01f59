// The application log page: the entries of the log file with their filters,
// the raw tail for "copy all", the diagnostic excerpt and the file's reveal.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { ChevronDown, ChevronRight, ClipboardCopy, FolderOpen, RefreshCw, Stethoscope } from 'lucide-react';

import { client } from '../../api/client';
import { formatDateTime, useI18n } from '../../i18n';
import { Button, Card } from '../../ui/components';
import { toast } from '../../ui/toast';
import { copyText } from '../apikeys/copy';
import '../apikeys/system.css';
import {
  DIAGNOSTICS_READ,
  LOG_CATEGORIES,
  LOG_READ,
  type LogCategory,
  type LogEntry,
  type LogFilters,
  NO_FILTERS,
  OTHER_CATEGORY,
  emptyStateKey,
  entryDetail,
  entryTime,
  filterEntries,
  originKey,
  statusKey,
  toggleCategory,
} from './filters';

const CATEGORIES: readonly LogCategory[] = [...LOG_CATEGORIES, OTHER_CATEGORY];

function asEntries(data: unknown): LogEntry[] {
  if (!Array.isArray(data)) return [];
  return data.filter((e): e is LogEntry => typeof e === 'object' && e !== null);
}

function EntryTime({ timestamp }: { timestamp: string }) {
  const { t } = useI18n();
  const time = entryTime(timestamp);
  if ('ms' in time) return <>{formatDateTime(time.ms)}</>;
  if ('raw' in time) return <>{time.raw}</>;
  return <>{t(time.key)}</>;
}

const STATUS_TONES: Record<string, string> = { warning: 'pill-warn', error: 'pill-bad' };

function EntryRow({ entry, open, onToggle }: { entry: LogEntry; open: boolean; onToggle: () => void }) {
  const { t } = useI18n();
  return (
    <li className="log-entry" data-testid="log-entry" data-target={entry.target} data-status={entry.status}>
      <button type="button" className="log-entry-head" onClick={onToggle} aria-expanded={open}>
        {open ? <ChevronDown width={14} height={14} /> : <ChevronRight width={14} height={14} />}
        <span className="log-level">{entry.level}</span>
        <span className="pill">{t(originKey(entry.origin))}</span>
        <span className={`pill ${STATUS_TONES[entry.status] ?? ''}`}>{t(statusKey(entry.status))}</span>
        <span className="log-time muted">
          <EntryTime timestamp={entry.timestamp} />
        </span>
        <span className="log-summary">{entry.summary}</span>
      </button>
      {open && <pre className="notice-block log-detail">{entryDetail(entry)}</pre>}
    </li>
  );
}

export function LogsPage() {
  const { t } = useI18n();
  const [entries, setEntries] = useState<LogEntry[] | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [tail, setTail] = useState<string | null>(null);
  const [filters, setFilters] = useState<LogFilters>(NO_FILTERS);
  const [open, setOpen] = useState<ReadonlySet<number>>(new Set());
  const [loading, setLoading] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    const [read, tailRead] = await Promise.all([client.getAppLogEntries(LOG_READ), client.getAppLogTail(LOG_READ)]);
    setLoading(false);
    if (read.success) {
      setEntries(asEntries(read.data));
      setReadError(null);
    } else {
      setEntries((current) => current ?? []);
      setReadError(read.error ?? '');
    }
    setTail(tailRead.success && typeof tailRead.data === 'string' ? tailRead.data : null);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // Changing a filter collapses every entry.
  const changeFilters = (next: LogFilters) => {
    setFilters(next);
    setOpen(new Set());
  };

  const shown = useMemo(() => filterEntries(entries ?? [], filters), [entries, filters]);
  const empty = entries === null ? null : emptyStateKey(entries.length, shown.length);

  const copyAll = async () => {
    let text = tail;
    if (text === null) {
      const answer = await client.getAppLogTail(LOG_READ);
      text = answer.success && typeof answer.data === 'string' ? answer.data : null;
      if (text !== null) setTail(text);
    }
    if (text === null) toast.error(t('app.logs.copyFailed'));
    else await copyText(text, 'app.logs.copied');
  };

  const copyDiagnostics = async () => {
    const answer = await client.getAppLogDiagnostics(DIAGNOSTICS_READ);
    if (!answer.success || typeof answer.data !== 'string') {
      toast.error(t('app.logs.diagnosticsFailed'), answer.error);
      return;
    }
    await copyText(answer.data, 'app.logs.diagnosticsCopied');
  };

  const reveal = async () => {
    const answer = await client.revealAppLogFile();
    if (!answer.success) toast.error(t('app.logs.revealFailed'), answer.error);
  };

  return (
    <div className="system-page" data-testid="logs-page">
      <Card
        actions={
          <>
            <Button onClick={() => void load()} disabled={loading}>
              <RefreshCw width={14} height={14} />
              {t('app.logs.refresh')}
            </Button>
            <Button onClick={() => void copyAll()}>
              <ClipboardCopy width={14} height={14} />
              {t('app.logs.copyAll')}
            </Button>
            <Button onClick={() => void copyDiagnostics()}>
              <Stethoscope width={14} height={14} />
              {t('app.logs.copyDiagnostics')}
            </Button>
            <Button onClick={() => void reveal()}>
              <FolderOpen width={14} height={14} />
              {t('app.logs.reveal')}
            </Button>
          </>
        }
        title={t('app.logs.title')}
      >
        <div className="chips log-categories">
          {CATEGORIES.map((category) => (
            <button
              key={category}
              type="button"
              className={`chip${filters.category === category ? ' chip-on' : ''}`}
              aria-pressed={filters.category === category}
              onClick={() => changeFilters({ ...filters, category: toggleCategory(filters.category, category) })}
            >
              {category === OTHER_CATEGORY ? t('app.logs.category.other') : category}
            </button>
          ))}
        </div>
        <div className="form-row">
          <input
            className="log-search"
            type="search"
            placeholder={t('app.logs.search')}
            value={filters.search}
            onChange={(event) => changeFilters({ ...filters, search: event.target.value })}
          />
          <label className="chip">
            <input
              type="checkbox"
              checked={filters.problemsOnly}
              onChange={(event) => changeFilters({ ...filters, problemsOnly: event.target.checked })}
            />
            {t('app.logs.problemsOnly')}
          </label>
          <Button variant="ghost" onClick={() => changeFilters(NO_FILTERS)}>
            {t('app.logs.clearFilters')}
          </Button>
          <div className="spacer" />
          {entries !== null && <span className="muted">{t('app.logs.count', { shown: shown.length, total: entries.length })}</span>}
        </div>
        {readError !== null && (
          <p className="log-error" role="alert">
            {t('app.logs.readFailed')}
            {readError !== '' && `: ${readError}`}
          </p>
        )}
        {entries === null && <p className="muted">…</p>}
        {empty !== null && <p className="muted">{t(empty)}</p>}
        {shown.length > 0 && (
          <ul className="log-list">
            {shown.map((entry, index) => (
              <EntryRow
                key={index}
                entry={entry}
                open={open.has(index)}
                onToggle={() =>
                  setOpen((current) => {
                    const next = new Set(current);
                    if (!next.delete(index)) next.add(index);
                    return next;
                  })
                }
              />
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
