// The settings page's runtime sections: MLX inference, inference recovery,
// the multimodal route counters, the runtime folder and environment repair.

import { Copy, FolderOpen } from 'lucide-react';
import { useState } from 'react';

import { client } from '../api/client';
import { formatDateTime, useI18n } from '../i18n';
import { confirm } from '../ui/confirm';
import { Button } from '../ui/components';
import { toast } from '../ui/toast';
import { BootstrapProgress, EnvironmentRetryButtons } from './BootstrapProgress';
import type { BootstrapStatus } from './bootstrap';
import { Row, Section } from './fields';
import { lastModeText, mlxLmVersion, recoveryStatusLine, residentLoadProfile, routeMetricRows, speedPolicyView } from './runtime';

export function MlxInferenceSection({ info, loadedIds }: { info: unknown; loadedIds: string[] }) {
  const { t } = useI18n();
  const policy = speedPolicyView(info, loadedIds);
  return (
    <Section title={t('settings.mlx.title')} testId="settings-mlx">
      <Row label={t('settings.mlx.mlxLmVersion')}>
        <span className="nx-value">{mlxLmVersion(info)}</span>
      </Row>
      {policy && (
        <div className="nx-kv-grid" data-testid="speed-policy">
          <span>{t('settings.mlx.parallelSlots')}</span>
          <span className="nx-value">{policy.parallelSlots}</span>
          <span>{t('settings.mlx.maxKvSize')}</span>
          <span className="nx-value">{policy.maxKvSize}</span>
          <span>{t('settings.mlx.sampling')}</span>
          <span className="nx-value">{policy.sampling}</span>
          <span>{t('settings.mlx.speedMode')}</span>
          <span className="nx-value">
            {policy.speedMode} ({policy.reason})
          </span>
          <span>{t('settings.mlx.effectiveMaxKv')}</span>
          <span className="nx-value">{policy.effectiveMaxKv}</span>
        </div>
      )}
      <Row label={t('settings.mlx.loadProfile')}>
        <span className="nx-value">{residentLoadProfile(info) ?? t('settings.mlx.loadProfileAuto')}</span>
      </Row>
    </Section>
  );
}

export function RecoverySection({ status, onRecovered }: { status: unknown; onRecovered: () => void }) {
  const { t } = useI18n();
  const [running, setRunning] = useState(false);

  const recover = async (hard: boolean) => {
    setRunning(true);
    try {
      const answer = hard ? await client.recoverInferenceHardUser() : await client.recoverInferenceSoftUser();
      if (answer.success) {
        toast.success(t(hard ? 'settings.recovery.hardDone' : 'settings.recovery.softDone'));
        onRecovered();
      } else {
        toast.error(answer.error || t('settings.recovery.failed'));
      }
    } finally {
      setRunning(false);
    }
  };

  const askHard = () =>
    confirm({
      title: t('settings.recovery.hard'),
      message: t('settings.recovery.hint'),
      danger: true,
      action: () => recover(true),
    });

  return (
    <Section title={t('settings.recovery.title')} testId="settings-recovery">
      <p className="nx-muted" data-testid="recovery-status">
        {status ? recoveryStatusLine(status, t, formatDateTime) : '—'}
      </p>
      <p className="nx-hint">{t('settings.recovery.hint')}</p>
      <div className="nx-row">
        <Button disabled={running} onClick={() => void recover(false)}>
          {t('settings.recovery.soft')}
        </Button>
        <Button variant="danger" disabled={running} onClick={askHard}>
          {t('settings.recovery.hard')}
        </Button>
      </div>
    </Section>
  );
}

export function RouteMetricsSection({ info }: { info: unknown }) {
  const { t } = useI18n();
  return (
    <Section title={t('settings.routes.title')} testId="settings-routes">
      <div className="nx-kv-grid">
        {routeMetricRows(info).map(([name, value]) => [
          <span key={`${name}-label`}>{t(`settings.routes.${name}`)}</span>,
          <span key={name} className="nx-value">
            {name === 'lastMode' ? lastModeText(value, t) : value}
          </span>,
        ])}
      </div>
    </Section>
  );
}

export function RuntimeFolderSection({ path }: { path: string | null }) {
  const { t } = useI18n();
  const copy = async () => {
    if (!path) return;
    try {
      await navigator.clipboard.writeText(path);
      toast.success(t('settings.runtimeDir.copied'));
    } catch (reason) {
      toast.error(t('settings.actionFailed'), String(reason));
    }
  };
  const reveal = async () => {
    const answer = await client.revealMlxIpcRuntimeDir();
    if (!answer.success) toast.error(t('settings.actionFailed'), answer.error);
  };
  return (
    <Section title={t('settings.runtimeDir.title')} testId="settings-runtime-dir">
      <code className="nx-path" data-testid="runtime-dir">
        {path ?? '—'}
      </code>
      <div className="nx-row">
        <Button disabled={!path} onClick={() => void copy()}>
          <Copy size={16} aria-hidden />
          {t('settings.runtimeDir.copy')}
        </Button>
        <Button onClick={() => void reveal()}>
          <FolderOpen size={16} aria-hidden />
          {t('settings.runtimeDir.reveal')}
        </Button>
      </div>
    </Section>
  );
}

export function EnvironmentRepairSection({
  status,
  running,
  onStarted,
}: {
  status: BootstrapStatus | null;
  running: boolean;
  onStarted: () => void;
}) {
  const { t } = useI18n();
  const unfinished = status !== null && !status.finished;
  const failed = status !== null && status.finished && !status.success;
  return (
    <Section title={t('settings.env.title')} testId="settings-env">
      <p className="nx-hint">{t('settings.env.hint')}</p>
      <EnvironmentRetryButtons
        startedKeys={{ install: 'settings.env.installStarted', deep: 'settings.env.deepStarted' }}
        blocked={running || unfinished}
        onStarted={onStarted}
      />
      {status && (running || unfinished || failed) && <BootstrapProgress status={status} />}
    </Section>
  );
}
