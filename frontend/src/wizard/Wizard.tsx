// The first-run wizard, shown instead of the shell until onboarding is
// completed: an introduction, the models folder, the MLX environment and a
// last step that records completion.

import { Check } from 'lucide-react';
import { useCallback, useState } from 'react';

import { client } from '../api/client';
import { useI18n } from '../i18n';
import { BootstrapProgress, EnvironmentRetryButtons } from '../settings/BootstrapProgress';
import { ModelsLibraryPanel } from '../settings/ModelsLibraryPanel';
import { useBootstrap } from '../settings/useBootstrap';
import '../settings/settings.css';
import { Button } from '../ui/components';
import { toast } from '../ui/toast';

const STEP_TITLES = ['onboarding.step1Title', 'onboarding.step2Title', 'onboarding.step3Title', 'onboarding.step4Title'];

// Step 3: polled every 500 ms for as long as it is shown.
function MlxEnvironmentStep() {
  const { t } = useI18n();
  const { status, read } = useBootstrap(() => true);
  return (
    <div className="nx-stack">
      <p className="nx-muted">{t('onboarding.step3Body')}</p>
      {status ? <BootstrapProgress status={status} failedDetail /> : <div className="nx-muted">{t('onboarding.mlx.preparing')}</div>}
      {status?.finished && !status.success && (
        <EnvironmentRetryButtons
          startedKeys={{ install: 'onboarding.mlx.installStarted', deep: 'onboarding.mlx.deepStarted' }}
          onStarted={() => void read()}
        />
      )}
      {/* Nothing is left to wait for once the environment is ready. */}
      {!(status?.finished && status.success) && <p className="nx-muted nx-small" data-testid="wizard-go-on">{t('onboarding.mlx.goOn')}</p>}
    </div>
  );
}

export function Wizard({ onCompleted }: { onCompleted: () => void }) {
  const { t } = useI18n();
  const [step, setStep] = useState(0);
  const [libraryRead, setLibraryRead] = useState(false);
  const [finishing, setFinishing] = useState(false);
  const markLibraryRead = useCallback(() => setLibraryRead(true), []);
  const last = step === STEP_TITLES.length - 1;

  const next = async () => {
    if (!last) {
      setStep(step + 1);
      return;
    }
    setFinishing(true);
    const answer = await client.setOnboardingCompleted({ done: true });
    setFinishing(false);
    if (answer.success) onCompleted();
    else toast.error(t('onboarding.finishFailed'), answer.error);
  };

  return (
    <div className="nx-wizard" data-testid="wizard">
      <div className="nx-wizard-card">
        <ol className="nx-steps" aria-label={t('onboarding.stepsLabel')}>
          {STEP_TITLES.map((key, index) => (
            <li key={key} className={index === step ? 'current' : index < step ? 'done' : ''} aria-current={index === step ? 'step' : undefined}>
              <span className="nx-step-dot">{index < step ? <Check size={14} aria-hidden /> : index + 1}</span>
              <span>{t(key)}</span>
            </li>
          ))}
        </ol>
        <h2 className="nx-wizard-title">{t(STEP_TITLES[step])}</h2>
        <div className="nx-wizard-body">
          {step === 0 && <p className="nx-lead">{t('onboarding.step1Body')}</p>}
          {step === 1 && (
            <div className="nx-stack">
              <p className="nx-muted">{t('onboarding.step2Body')}</p>
              <ModelsLibraryPanel updatedTitleKey="onboarding.library.updated" onRead={markLibraryRead} />
            </div>
          )}
          {step === 2 && <MlxEnvironmentStep />}
          {step === 3 && <p className="nx-lead">{t('onboarding.step4Body')}</p>}
        </div>
        <div className="nx-wizard-actions">
          <Button disabled={step === 0} onClick={() => setStep(step - 1)}>
            {t('onboarding.back')}
          </Button>
          <Button
            variant="primary"
            disabled={(step === 1 && !libraryRead) || finishing}
            onClick={() => void next()}
          >
            {last ? t('onboarding.enter') : t('onboarding.next')}
          </Button>
        </div>
      </div>
    </div>
  );
}
