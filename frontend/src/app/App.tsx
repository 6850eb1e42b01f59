// Start-up: a spinner until the onboarding state answers, then the first-run
// wizard or the shell; the preference pushes and the hardware autofill run
// beside it. Notifications and the confirmation dialog sit above both.

import { useCallback, useEffect, useState } from 'react';

import { client } from '../api/client';
import { isRecord } from '../api/json';
import { useI18n } from '../i18n';
import { ConfirmHost } from '../ui/confirm';
import { Spinner } from '../ui/components';
import { Toaster } from '../ui/Toaster';
import { Wizard } from '../wizard/Wizard';
import { Shell } from './Shell';
import { ShellProvider } from './ShellContext';
import { adoptCoreLocale, hardwareAutofill, pushStoredPreferences } from './startup';

type Phase = { kind: 'loading' } | { kind: 'wizard' } | { kind: 'shell'; modelsLibraryRoot: string | null };

// The onboarding answer as a phase; a failed answer counts as completed.
async function readOnboarding(): Promise<Phase> {
  const r = await client.getOnboardingState();
  const state = r.success && isRecord(r.data) ? r.data : {};
  if (state.onboardingCompleted === false) return { kind: 'wizard' };
  const root = typeof state.modelsLibraryRoot === 'string' ? state.modelsLibraryRoot : null;
  return { kind: 'shell', modelsLibraryRoot: root };
}

export function App() {
  const { t, locale } = useI18n();
  const [phase, setPhase] = useState<Phase>({ kind: 'loading' });

  useEffect(() => {
    let alive = true;
    void (async () => {
      // The language first, so the wizard or the shell opens in it.
      await adoptCoreLocale(client).catch(() => null);
      const first = await readOnboarding();
      if (alive) setPhase(first);
      try {
        await pushStoredPreferences(client);
        await hardwareAutofill(client);
      } catch {
        // Background pushes are retried at the next start.
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  const onCompleted = useCallback(async () => {
    const next = await readOnboarding();
    setPhase(next.kind === 'wizard' ? { kind: 'shell', modelsLibraryRoot: null } : next);
  }, []);

  return (
    <>
      {phase.kind === 'loading' && (
        <div className="boot" data-testid="boot">
          <Spinner size={22} />
          <span>{t('app.loading')}</span>
        </div>
      )}
      {phase.kind === 'wizard' && <Wizard onCompleted={onCompleted} />}
      {phase.kind === 'shell' && (
        <ShellProvider modelsLibraryRoot={phase.modelsLibraryRoot}>
          <Shell />
        </ShellProvider>
      )}
      <Toaster closeLabel={t('app.toast.close')} locale={locale} />
      <ConfirmHost cancelText={t('app.dialog.cancel')} confirmText={t('app.dialog.confirm')} />
    </>
  );
}
