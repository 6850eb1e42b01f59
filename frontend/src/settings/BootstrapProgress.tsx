// The MLX environment's progress block, shared by the first-run wizard and
// the environment-repair section of the settings page.

import { CircleCheck, CircleX } from 'lucide-react';
import { useState } from 'react';

import { client } from '../api/client';
import { useI18n } from '../i18n';
import { Button, ProgressBar, Spinner } from '../ui/components';
import { toast } from '../ui/toast';
import { type BootstrapStatus, bootstrapView } from './bootstrap';

export function BootstrapProgress({ status, failedDetail = false }: { status: BootstrapStatus; failedDetail?: boolean }) {
  const { t } = useI18n();
  const view = bootstrapView(status);
  return (
    <div
      className={`nx-bootstrap${failedDetail ? ' nx-with-detail' : ''}`}
      data-testid="bootstrap-progress"
      data-mark={view.mark}
    >
      <div className="nx-bootstrap-head">
        {view.mark === 'done' && <CircleCheck className="nx-ok" size={20} aria-label={t('onboarding.mlx.done')} />}
        {view.mark === 'failed' && <CircleX className="nx-bad" size={20} aria-hidden />}
        {view.mark === 'running' && <Spinner size={20} />}
        <span className="nx-bootstrap-detail">{view.detail ?? t('onboarding.mlx.preparing')}</span>
      </div>
      {view.mark === 'failed' && (
        <p className="nx-error-text" role="alert">
          {t('onboarding.mlx.failed')}
        </p>
      )}
      <ProgressBar percent={view.percent} tone={view.mark === 'failed' ? 'danger' : 'accent'} />
      <div className="nx-muted">
        {t('onboarding.mlx.phase')}: <span data-testid="bootstrap-phase" data-phase={status.phase}>{'key' in view.phase ? t(view.phase.key) : view.phase.raw}</span>
      </div>
      {failedDetail && view.mark === 'failed' && view.detail && <pre className="nx-detail-block">{view.detail}</pre>}
    </div>
  );
}

type RetryKind = 'install' | 'deep';

// "第一步：标准环境重装" and "第二步：深度处理环境". Both are disabled while one
// of their requests is in flight, and while `blocked`; `startedKeys` are the
// success texts, which differ between the wizard and the settings page.
export function EnvironmentRetryButtons({
  startedKeys,
  blocked = false,
  onStarted,
}: {
  startedKeys: Record<RetryKind, string>;
  blocked?: boolean;
  onStarted?: () => void;
}) {
  const { t } = useI18n();
  const [busy, setBusy] = useState(false);
  const run = async (kind: RetryKind) => {
    setBusy(true);
    const answer =
      kind === 'install'
        ? await client.retryMlxEnvironmentInstall({ removeExistingVenv: false })
        : await client.retryMlxEnvironmentDeepRepair();
    setBusy(false);
    if (answer.success) {
      toast.success(t(startedKeys[kind]));
      onStarted?.();
    } else {
      toast.error(t('onboarding.mlx.retryFailed'), answer.error);
    }
  };
  return (
    <div className="nx-row">
      <Button disabled={busy || blocked} onClick={() => void run('install')}>
        {t('onboarding.mlx.retryInstall')}
      </Button>
      <Button disabled={busy || blocked} onClick={() => void run('deep')}>
        {t('onboarding.mlx.retryDeep')}
      </Button>
    </div>
  );
}
