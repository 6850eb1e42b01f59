// Upgrade safety: the preflight trigger, the five-step progress of the
// current upgrade, the configuration form and the upgrade log.

import { useCallback, useEffect, useState } from 'react';

import { client } from '../api/client';
import { upgradeEventLabel } from '../pages/usage/texts';
import { formatDateTime, useI18n } from '../i18n';
import { Button } from '../ui/components';
import { toast } from '../ui/toast';
import { usePolling } from '../ui/usePolling';
import { NumberField, Row, Section, Toggle } from './fields';
import {
  UPGRADE_SAFETY_DEFAULTS,
  UPGRADE_STEPS,
  type UpgradeSafetyConfig,
  upgradeCompletion,
  upgradeConfigFrom,
  upgradeFieldValue,
  upgradeStatusLabel,
  upgradeStepIndex,
} from './upgradeSafety';

const FAMILY = 'default';
const UPGRADE_POLL_MS = 4000;
const REPORT_LIMIT = 120;
const LOG_SHOWN = 12;

type UpgradeState = { status?: string; stage?: string; updatedAtMs?: number; errorSummary?: string | null };
type UpgradeEvent = { upgradeId: string; phase: string; status: string; detailJson?: string | null; createdAtMs: number };

const EDITED_FIELDS = [
  'checkIntervalSecs',
  'rolloutWindowSecs',
  'p95RegressRatio',
  'errorRateAbs',
  'oomStreak',
  'queueTimeoutStreak',
] as const;

export function UpgradeSafetySection() {
  const { t } = useI18n();
  const [config, setConfig] = useState<UpgradeSafetyConfig>(UPGRADE_SAFETY_DEFAULTS);
  const [state, setState] = useState<UpgradeState | null>(null);
  const [events, setEvents] = useState<UpgradeEvent[] | null>(null);
  const [logFailed, setLogFailed] = useState(false);
  const [preflighting, setPreflighting] = useState(false);
  const [busy, setBusy] = useState(false);

  // `current` says whether the section still wants the answer.
  const loadConfig = useCallback(async (current: () => boolean = () => true) => {
    const answer = await client.getUpgradeSafetyConfig();
    if (!current()) return;
    const read = answer.success ? upgradeConfigFrom(answer.data) : null;
    if (read) {
      setConfig(read);
    } else {
      setConfig(UPGRADE_SAFETY_DEFAULTS);
      toast.warning(t('settings.upgrade.configLoadFailed'));
    }
  }, [t]);

  useEffect(() => {
    // Read once when the page opens; "重新加载" reads it again.
    let alive = true;
    void loadConfig(() => alive);
    return () => {
      alive = false;
    };
  }, []);

  const poll = useCallback(async () => {
    const [stateAnswer, reportAnswer] = await Promise.all([
      client.getUpgradeState({ modelFamily: FAMILY }),
      client.getUpgradeReport({ modelFamily: FAMILY, limit: REPORT_LIMIT }),
    ]);
    if (stateAnswer.success) setState((stateAnswer.data as UpgradeState | null) ?? null);
    if (reportAnswer.success) {
      const list = (reportAnswer.data as { events?: unknown } | null)?.events;
      setEvents(Array.isArray(list) ? (list as UpgradeEvent[]) : []);
      setLogFailed(false);
    } else {
      setLogFailed(true);
    }
  }, []);
  usePolling(poll, UPGRADE_POLL_MS);

  const preflight = async () => {
    setPreflighting(true);
    const answer = await client.triggerUpgradePreflight({ modelFamily: FAMILY });
    setPreflighting(false);
    if (answer.success) {
      const id = (answer.data as { upgradeId?: unknown } | null)?.upgradeId;
      toast.success(t('settings.upgrade.preflightStarted'), `upgrade_id=${String(id ?? '')}`);
      void poll();
    } else {
      toast.error(t('settings.upgrade.preflightFailed'), answer.error);
    }
  };

  const save = async () => {
    setBusy(true);
    const answer = await client.setUpgradeSafetyConfig({ payload: config });
    setBusy(false);
    if (answer.success) toast.success(t('settings.upgrade.saved'));
    else toast.error(t('settings.upgrade.saveFailed'), answer.error);
  };

  const weeklyLoop = async () => {
    setBusy(true);
    const answer = await client.runWeeklyOpsLoop();
    setBusy(false);
    const adjusted = answer.success ? upgradeConfigFrom(answer.data) : null;
    if (adjusted) {
      setConfig(adjusted);
      toast.success(t('settings.upgrade.weeklyApplied'));
    } else {
      toast.error(t('settings.upgrade.weeklyFailed'), answer.error);
    }
  };

  const stepIndex = upgradeStepIndex(state?.status);

  return (
    <Section title={t('settings.upgrade.title')} testId="settings-upgrade">
      <div className="nx-row">
        <Button disabled={preflighting} onClick={() => void preflight()}>
          {preflighting ? t('settings.upgrade.preflightRunning') : t('settings.upgrade.preflight')}
        </Button>
      </div>
      <ol className="nx-upgrade-steps" data-testid="upgrade-steps">
        {UPGRADE_STEPS.map((step, index) => (
          <li key={step} className={index < stepIndex ? 'done' : index === stepIndex ? 'current' : ''}>
            {upgradeStatusLabel(step, t)}
          </li>
        ))}
      </ol>
      <div className="nx-kv-grid">
        <span>{t('settings.upgrade.completion')}</span>
        <span className="nx-value" data-testid="upgrade-completion">
          {upgradeCompletion(state?.status)}
        </span>
        <span>{t('settings.upgrade.statusLabel')}</span>
        <span className="nx-value" data-testid="upgrade-status">
          {upgradeStatusLabel(state?.status, t)}
        </span>
        <span>{t('settings.upgrade.stage')}</span>
        <span className="nx-value" data-testid="upgrade-stage" data-stage={state?.stage ?? ''}>
          {state?.stage ? upgradeEventLabel('phase', state.stage, t) : '—'}
        </span>
        <span>{t('settings.upgrade.updatedAt')}</span>
        <span className="nx-value">{state?.updatedAtMs ? formatDateTime(state.updatedAtMs) : '—'}</span>
        <span>{t('settings.upgrade.errorSummary')}</span>
        <span className="nx-value" data-testid="upgrade-error">
          {state?.errorSummary || '—'}
        </span>
      </div>

      <h4 className="nx-subtitle">{t('settings.upgrade.configTitle')}</h4>
      <Row label={t('settings.upgrade.enabled')}>
        <Toggle
          checked={config.enabled}
          onChange={(enabled) => setConfig({ ...config, enabled })}
          label={t('settings.upgrade.enabled')}
          testId="upgrade-enabled"
        />
      </Row>
      {EDITED_FIELDS.map((key) => (
        <Row key={key} label={t(`settings.upgrade.field.${key}`)}>
          <NumberField
            value={config[key]}
            label={t(`settings.upgrade.field.${key}`)}
            testId={`upgrade-${key}`}
            step={key.endsWith('Ratio') || key.startsWith('errorRate') ? 0.01 : 1}
            convert={(entry) => upgradeFieldValue(key, entry, config[key])}
            onChange={(value) => setConfig((current) => ({ ...current, [key]: value }))}
          />
        </Row>
      ))}
      <div className="nx-row">
        <Button variant="primary" disabled={busy} onClick={() => void save()}>
          {t('settings.upgrade.save')}
        </Button>
        <Button disabled={busy} onClick={() => void weeklyLoop()}>
          {t('settings.upgrade.weekly')}
        </Button>
        <Button disabled={busy} onClick={() => void loadConfig()}>
          {t('settings.upgrade.reload')}
        </Button>
      </div>

      <h4 className="nx-subtitle">{t('settings.upgrade.logTitle')}</h4>
      {logFailed ? (
        <p className="nx-error-text">{t('settings.upgrade.logFailed')}</p>
      ) : events === null ? (
        <p className="nx-muted">…</p>
      ) : events.length === 0 ? (
        <p className="nx-muted">{t('settings.upgrade.logEmpty')}</p>
      ) : (
        <table className="nx-table nx-upgrade-log" data-testid="upgrade-log">
          <thead>
            <tr>
              <th>{t('settings.upgrade.logId')}</th>
              <th>{t('settings.upgrade.logTime')}</th>
              <th>{t('usage.phase')}</th>
              <th>{t('usage.status')}</th>
              <th>{t('settings.upgrade.logReason')}</th>
            </tr>
          </thead>
          <tbody>
            {events.slice(0, LOG_SHOWN).map((event, index) => (
              <tr key={`${event.upgradeId}-${index}`}>
                <td>{event.upgradeId}</td>
                <td>{formatDateTime(event.createdAtMs)}</td>
                <td data-phase={event.phase}>{upgradeEventLabel('phase', event.phase, t)}</td>
                <td data-status={event.status}>{upgradeEventLabel('status', event.status, t)}</td>
                <td>{event.detailJson ?? '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Section>
  );
}
