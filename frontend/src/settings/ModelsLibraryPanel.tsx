// Where downloaded models are stored: the current folder, the built-in
// default, a folder picker and a way back to the default. Shared by the
// first-run wizard and the settings page, which differ in the success title.

import { FolderOpen, RotateCcw } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';

import { client } from '../api/client';
import { isRecord } from '../api/json';
import { useI18n } from '../i18n';
import { Button } from '../ui/components';
import { toast } from '../ui/toast';

type OnboardingState = {
  modelsLibraryRoot: string;
  defaultModelsLibraryRoot: string;
  usingCustomRoot: boolean;
};

function onboardingStateFrom(raw: unknown): OnboardingState | null {
  if (!isRecord(raw)) return null;
  const source = raw;
  return {
    modelsLibraryRoot: typeof source.modelsLibraryRoot === 'string' ? source.modelsLibraryRoot : '',
    defaultModelsLibraryRoot: typeof source.defaultModelsLibraryRoot === 'string' ? source.defaultModelsLibraryRoot : '',
    usingCustomRoot: source.usingCustomRoot === true,
  };
}

export function ModelsLibraryPanel({
  updatedTitleKey,
  onRead,
}: {
  updatedTitleKey: string;
  onRead?: () => void;
}) {
  const { t } = useI18n();
  const [state, setState] = useState<OnboardingState | null>(null);
  const [busy, setBusy] = useState(false);

  const read = useCallback(async () => {
    const answer = await client.getOnboardingState();
    const next = answer.success ? onboardingStateFrom(answer.data) : null;
    if (next) {
      setState(next);
      onRead?.();
    }
    return next;
  }, [onRead]);

  useEffect(() => {
    void read();
  }, [read]);

  const change = async (apply: () => Promise<{ success: boolean; error?: string }>, shown: () => string) => {
    setBusy(true);
    try {
      const answer = await apply();
      if (!answer.success) {
        toast.error(t('onboarding.library.failed'), answer.error);
        return;
      }
      await read();
      toast.success(t(updatedTitleKey), shown());
    } finally {
      setBusy(false);
    }
  };

  const pick = async () => {
    const picked = await client.pickModelsLibraryFolder();
    if (!picked.success) {
      toast.error(t('onboarding.library.failed'), picked.error);
      return;
    }
    const folder = picked.data;
    if (typeof folder !== 'string' || folder === '') return; // the user cancelled
    await change(() => client.setModelsLibraryRootPath({ path: folder }), () => folder);
  };

  const useDefault = () =>
    change(
      () => client.resetModelsLibraryRootToDefault(),
      () => t('onboarding.library.useDefault'),
    );

  return (
    <div className="nx-library" data-testid="models-library">
      <div className="nx-field">
        <span className="nx-label">{t('onboarding.library.current')}</span>
        <code className="nx-path" data-testid="library-root">
          {state?.modelsLibraryRoot ?? '…'}
        </code>
      </div>
      {state && !state.usingCustomRoot && (
        <div className="nx-field">
          <span className="nx-label">{t('onboarding.library.default')}</span>
          <code className="nx-path nx-muted" data-testid="library-default">
            {state.defaultModelsLibraryRoot}
          </code>
        </div>
      )}
      <div className="nx-row">
        <Button disabled={busy} onClick={() => void pick()}>
          <FolderOpen size={16} aria-hidden />
          {t('onboarding.library.pick')}
        </Button>
        <Button disabled={busy} onClick={() => void useDefault()}>
          <RotateCcw size={16} aria-hidden />
          {t('onboarding.library.useDefault')}
        </Button>
      </div>
    </div>
  );
}
