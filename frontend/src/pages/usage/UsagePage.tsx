// The usage page: the autonomy weekly report per model family, the upgrade
// events, the totals and the live and recent chat turns. Reads every second.

import { useCallback, useEffect, useState } from 'react';
import { ChevronLeft, ChevronRight, Trash2 } from 'lucide-react';

import { client } from '../../api/client';
import { errorText } from '../../api/envelope';
import { isRecord } from '../../api/json';
import { dateLocale, formatDateTime, useI18n } from '../../i18n';
import { Button, Card } from '../../ui/components';
import { toast } from '../../ui/toast';
import { usePolling } from '../../ui/usePolling';
import { DEFAULT_PAGE_SIZE, PAGE_SIZES, pageView } from './pagination';
import { USAGE_POLL_MS, UPGRADE_EVENTS_SHOWN, durationText, shortTurnId, totalText, upgradeEventLabel } from './texts';
import { anomalyTexts, DEFAULT_WEEK_WINDOW, familyName, filterFamilies, WEEK_WINDOWS, type WeeklyFamily, weeklyRows } from './weekly';
import { useMountedRef } from '../mounted';
import '../tools.css';

type Row = Record<string, unknown>;

const UPGRADE_LIMIT = 80;

const rows = (value: unknown): Row[] => (Array.isArray(value) ? value.filter(isRecord) : []);
const str = (value: unknown): string => (typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value));
const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function familiesOf(report: unknown): WeeklyFamily[] {
  if (!isRecord(report)) return [];
  return rows(report.families).map((f) => ({
    modelFamily: str(f.modelFamily),
    points: rows(f.points).map((p) => ({
      weekStartMs: num(p.weekStartMs),
      requestCount: num(p.requestCount),
      errorRate: num(p.errorRate),
      retuneCount: num(p.retuneCount),
      retuneSuccessCount: num(p.retuneSuccessCount),
      degradeCount: num(p.degradeCount),
    })),
    anomalyTop: rows(f.anomalyTop).map((a) => ({ reason: str(a.reason), count: num(a.count) })),
  }));
}

export function UsagePage() {
  const { t, locale } = useI18n();
  const [analytics, setAnalytics] = useState<Row | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [families, setFamilies] = useState<WeeklyFamily[]>([]);
  const [weeklyError, setWeeklyError] = useState<string | null>(null);
  const [events, setEvents] = useState<Row[]>([]);
  const [weeks, setWeeks] = useState<number>(DEFAULT_WEEK_WINDOW);
  const [family, setFamily] = useState('all');
  const [pageSize, setPageSize] = useState<number>(DEFAULT_PAGE_SIZE);
  const [page, setPage] = useState(1);
  const [clearing, setClearing] = useState(false);
  const alive = useMountedRef();

  const load = useCallback(async () => {
    const [usage, weekly, upgrades] = await Promise.all([
      client.getUsageAnalytics(),
      client.getAutonomyWeeklyReport({ weeks }),
      client.getUpgradeReport({ modelFamily: null, limit: UPGRADE_LIMIT }),
    ]);
    if (!alive.current) return;
    if (usage.success && isRecord(usage.data)) {
      setAnalytics(usage.data);
      setError(null);
    } else {
      setError(errorText(usage.error) || t('usage.loadFailed'));
    }
    if (weekly.success) {
      setFamilies(familiesOf(weekly.data));
      setWeeklyError(null);
    } else {
      setWeeklyError(errorText(weekly.error) || t('usage.weeklyFailed'));
    }
    if (upgrades.success && isRecord(upgrades.data)) setEvents(rows(upgrades.data.events));
  }, [t, weeks]);

  usePolling(load, USAGE_POLL_MS);

  const clearHistory = async () => {
    setClearing(true);
    const answer = await client.clearUsageAnalyticsHistory();
    if (!alive.current) return;
    setClearing(false);
    if (!answer.success) {
      toast.error(t('usage.clearFailed'), errorText(answer.error));
      return;
    }
    await load();
  };

  const totals = isRecord(analytics?.totals) ? analytics.totals : {};
  const live = rows(analytics?.active_turns);
  const recent = rows(analytics?.recent_turns);
  const view = pageView(recent.length, pageSize, page);
  const familyNames = families.map((f) => f.modelFamily);
  const shownFamilies = filterFamilies(families, family);
  const weekDate = (ms: number) => new Date(ms).toLocaleDateString(dateLocale(locale));
  const labelOf = (kind: 'phase' | 'status', value: string) => upgradeEventLabel(kind, value, t);

  // Keep the page within range when the list shrinks.
  useEffect(() => {
    if (view.page !== page) setPage(view.page);
  }, [view.page, page]);

  return (
    <div className="tool-page usage-page">
      <div className="toolbar">
        {error && (
          <span className="inline-error" role="alert">
            {error}
          </span>
        )}
        <span className="spacer" />
        <Button variant="danger" onClick={clearHistory} disabled={clearing} data-testid="usage-clear">
          <Trash2 size={14} /> {t('usage.clearHistory')}
        </Button>
      </div>

      <Card
        title={t('usage.weeklyTitle')}
        actions={
          <>
            <select aria-label={t('usage.window')} value={weeks} onChange={(e) => setWeeks(Number(e.target.value))}>
              {WEEK_WINDOWS.map((w) => (
                <option key={w} value={w}>
                  {t('usage.weeksOption', { n: w })}
                </option>
              ))}
            </select>
            <select aria-label={t('usage.familyFilter')} value={family} onChange={(e) => setFamily(e.target.value)}>
              <option value="all">{t('usage.allFamilies')}</option>
              {familyNames.map((name) => (
                <option key={name} value={name}>
                  {familyName(name, t)}
                </option>
              ))}
            </select>
          </>
        }
      >
        {weeklyError && <p className="inline-error">{weeklyError}</p>}
        {shownFamilies.length === 0 && !weeklyError && <p className="note">{t('usage.weeklyEmpty')}</p>}
        {shownFamilies.map((f) => {
          const anomalies = anomalyTexts(f, t);
          return (
            <div key={f.modelFamily} className="weekly-family" data-testid={`usage-family-${f.modelFamily}`}>
              <h4>{familyName(f.modelFamily, t)}</h4>
              <table className="data-table">
                <thead>
                  <tr>
                    <th>{t('usage.weekStart')}</th>
                    <th>{t('usage.requests')}</th>
                    <th>{t('usage.errorRate')}</th>
                    <th>{t('usage.retunes')}</th>
                    <th>{t('usage.degrades')}</th>
                    <th style={{ width: '30%' }} />
                  </tr>
                </thead>
                <tbody>
                  {weeklyRows(f.points).map((row) => (
                    <tr key={row.weekStartMs} data-testid="usage-week">
                      <td>{weekDate(row.weekStartMs)}</td>
                      <td className="num">{row.requests}</td>
                      <td className="num">{row.errorRateText}%</td>
                      <td className="num">{row.retunesText}</td>
                      <td className="num">{row.degrades}</td>
                      <td>
                        <div className="week-bar" style={{ width: `${row.barPercent}%` }} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <p className="note">
                {t('usage.anomalies')}: {anomalies ? anomalies.join(' · ') : t('usage.noAnomalies')}
              </p>
            </div>
          );
        })}
      </Card>

      <Card title={t('usage.upgradeEvents')}>
        {events.length === 0 ? (
          <p className="note">{t('usage.noUpgradeEvents')}</p>
        ) : (
          <table className="data-table" data-testid="usage-upgrades">
            <thead>
              <tr>
                <th>ID</th>
                <th>{t('usage.time')}</th>
                <th>{t('usage.family')}</th>
                <th>{t('usage.phase')}</th>
                <th>{t('usage.status')}</th>
              </tr>
            </thead>
            <tbody>
              {events.slice(0, UPGRADE_EVENTS_SHOWN).map((e, i) => (
                <tr key={`${str(e.upgradeId)}-${i}`}>
                  <td>{str(e.upgradeId)}</td>
                  <td>{formatDateTime(num(e.createdAtMs), locale)}</td>
                  <td>{familyName(str(e.modelFamily), t)}</td>
                  <td>{labelOf('phase', str(e.phase))}</td>
                  <td>{labelOf('status', str(e.status))}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>

      <div className="stat-grid" data-testid="usage-totals">
        {(
          [
            ['usage.totalRequests', totals.total_requests],
            ['usage.totalErrors', totals.total_errors],
            ['usage.promptTokens', totals.total_prompt_tokens_est],
            ['usage.completionTokens', totals.total_completion_tokens_est],
          ] as const
        ).map(([key, value]) => (
          <section key={key} className="card stat-card">
            <span className="stat-title">{t(key)}</span>
            <span className="stat-value">{totalText(value)}</span>
          </section>
        ))}
      </div>

      <Card title={t('usage.liveTurns')}>
        {live.length === 0 ? (
          <p className="note">{t('usage.noLiveTurns')}</p>
        ) : (
          <table className="data-table">
            <thead>
              <tr>
                <th>ID</th>
                <th>{t('usage.model')}</th>
                <th>{t('usage.messages')}</th>
                <th>max_tokens</th>
                <th>{t('usage.promptEst')}</th>
                <th>{t('usage.preview')}</th>
              </tr>
            </thead>
            <tbody>
              {live.map((turn) => (
                <tr key={str(turn.id)}>
                  <td title={str(turn.id)}>{shortTurnId(str(turn.id))}</td>
                  <td>{str(turn.model_id)}</td>
                  <td className="num">{num(turn.messages_in_request)}</td>
                  <td className="num">{turn.max_tokens === null || turn.max_tokens === undefined ? '—' : str(turn.max_tokens)}</td>
                  <td className="num">{num(turn.prompt_tokens_est)}</td>
                  <td className="wrap-any">{str(turn.user_message_preview)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>

      <Card
        title={t('usage.recentTurns')}
        actions={
          <select
            aria-label={t('usage.pageSize')}
            value={pageSize}
            onChange={(e) => {
              setPageSize(Number(e.target.value));
              setPage(1);
            }}
          >
            {PAGE_SIZES.map((size) => (
              <option key={size} value={size}>
                {t('usage.perPage', { n: size })}
              </option>
            ))}
          </select>
        }
      >
        <table className="data-table" data-testid="usage-recent">
          <thead>
            <tr>
              <th>{t('usage.time')}</th>
              <th>{t('usage.model')}</th>
              <th>{t('usage.duration')}</th>
              <th>{t('usage.promptEst')}</th>
              <th>{t('usage.completionEst')}</th>
              <th>{t('usage.result')}</th>
              <th>{t('usage.preview')}</th>
            </tr>
          </thead>
          <tbody>
            {recent.slice(view.from, view.to).map((turn, i) => (
              <tr key={`${str(turn.id)}-${i}`} data-testid="usage-turn">
                <td>{formatDateTime(num(turn.finished_at_ms), locale)}</td>
                <td>{str(turn.model_id)}</td>
                <td className="num">{durationText(num(turn.duration_ms))}</td>
                <td className="num">{num(turn.prompt_tokens_est)}</td>
                <td className="num">{num(turn.completion_tokens_est)}</td>
                <td>
                  {turn.success === false ? (
                    <span className="status-tag failed" title={str(turn.error)}>
                      {t('usage.failed')}
                    </span>
                  ) : (
                    <span className="status-tag completed">{t('usage.ok')}</span>
                  )}
                </td>
                <td className="wrap-any">{str(turn.reply_preview)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <div className="toolbar pager">
          <span className="note" data-testid="usage-range">
            {t('usage.pageRange', view.params)}
          </span>
          <span className="spacer" />
          <Button variant="ghost" disabled={!view.hasPrevious} onClick={() => setPage(view.page - 1)} aria-label={t('usage.previous')}>
            <ChevronLeft size={14} />
          </Button>
          <Button variant="ghost" disabled={!view.hasNext} onClick={() => setPage(view.page + 1)} aria-label={t('usage.next')}>
            <ChevronRight size={14} />
          </Button>
        </div>
      </Card>
    </div>
  );
}
