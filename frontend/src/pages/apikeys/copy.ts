// Copying a text to the clipboard, with the page's notification.

import { t } from '../../i18n';
import { toast } from '../../ui/toast';

export async function copyText(text: string, successKey = 'apikeys.copied', durationMs?: number): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(t(successKey), undefined, durationMs);
    return true;
  } catch {
    toast.error(t('apikeys.copyFailed'), undefined, durationMs);
    return false;
  }
}
