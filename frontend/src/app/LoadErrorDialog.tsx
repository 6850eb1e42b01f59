// The complete text of a failed model load, with a copy button.

import { Dialog } from 'radix-ui';

import { useI18n } from '../i18n';
import { Button } from '../ui/components';
import { toast } from '../ui/toast';
import { useShell } from './ShellContext';

export function LoadErrorDialog() {
  const { t } = useI18n();
  const { loadError, closeLoadError } = useShell();

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(loadError ?? '');
      toast.success(t('app.loadError.copied'));
    } catch {
      toast.error(t('app.loadError.copyFailed'));
    }
  };

  return (
    <Dialog.Root open={loadError !== null} onOpenChange={(open) => !open && closeLoadError()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog wide" data-testid="load-error-dialog">
          <Dialog.Title className="dialog-title">{t('app.loadError.title')}</Dialog.Title>
          <pre className="error-block">{loadError || '—'}</pre>
          <Dialog.Description className="dialog-message">{t('app.loadError.hint')}</Dialog.Description>
          <div className="dialog-actions">
            <Button onClick={copy}>{t('app.loadError.copy')}</Button>
            <Button variant="primary" onClick={closeLoadError}>
              {t('app.dialog.close')}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
