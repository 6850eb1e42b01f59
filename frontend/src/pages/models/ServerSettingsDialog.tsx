// The local API server's settings: port, bind scope, inference backend and
// whether requests need an API key.

import { useEffect, useState } from 'react';
import { Dialog } from 'radix-ui';

import { client } from '../../api/client';
import { useI18n } from '../../i18n';
import { Button, Field } from '../../ui/components';
import { confirm } from '../../ui/confirm';
import { toast } from '../../ui/toast';
import { openPage } from './openPage';
import { type InferenceBackend, type LocalServerStatus, activeKeyCount, inferenceBackend, parsePort } from './server';

const LAN_HOST = '0.0.0.0';
const LOOPBACK_HOST = '127.0.0.1';

function SettingsBody({ status, onChanged }: { status: LocalServerStatus | null; onChanged: () => Promise<void> }) {
  const { t } = useI18n();
  const [port, setPort] = useState(status ? String(status.port) : '');
  const [backend, setBackend] = useState<InferenceBackend>('legacy');
  const [activeKeys, setActiveKeys] = useState<number | null>(null);
  const running = status?.running ?? false;
  const bindHost = status?.bindHost ?? LOOPBACK_HOST;

  useEffect(() => {
    void client.getInferenceBackendPreference().then((answer) => {
      if (answer.success) setBackend(inferenceBackend(answer.data));
    });
    void client.listApiKeys().then((answer) => {
      if (answer.success && Array.isArray(answer.data)) setActiveKeys(activeKeyCount(answer.data));
    });
  }, []);

  const savePort = async () => {
    const value = parsePort(port);
    if (value === null) {
      toast.error(t('app.models.server.badPort'));
      return;
    }
    const answer = await client.setOpenaiLocalServerConfig({ bindHost, port: value });
    if (answer.success) toast.success(t('app.models.server.portSaved'));
    else toast.error(t('app.models.api.saveFailed'), answer.error);
    await onChanged();
  };

  const saveScope = async (host: string) => {
    const apply = async () => {
      const answer = await client.setOpenaiLocalServerConfig({ bindHost: host, port: status?.port ?? 0 });
      if (answer.success) toast.success(t('app.models.server.bindSaved'));
      else toast.error(t('app.models.api.saveFailed'), answer.error);
      await onChanged();
    };
    if (host === LAN_HOST && bindHost !== LAN_HOST) {
      await confirm({
        title: t('apikeys.confirm.bind0Title'),
        message: t('apikeys.confirm.bind0Msg'),
        confirmText: t('apikeys.confirm.bind0Ok'),
        action: apply,
      });
    } else {
      await apply();
    }
  };

  const saveBackend = async (next: InferenceBackend) => {
    setBackend(next);
    const answer = await client.setInferenceBackendPreference({ backend: next });
    if (answer.success) toast.success(t('app.models.server.backendSaved'));
    else toast.error(t('app.models.api.saveFailed'), answer.error);
  };

  return (
    <>
      {running && <p className="models-note">{t('app.models.server.stopFirst')}</p>}
      <Field label={t('app.models.server.port')}>
        <div className="models-inline">
          <input
            aria-label={t('app.models.server.port')}
            inputMode="numeric"
            value={port}
            disabled={running}
            onChange={(e) => setPort(e.target.value)}
            data-testid="dialog-port"
          />
          <Button onClick={() => void savePort()} disabled={running}>
            {t('app.models.server.savePort')}
          </Button>
        </div>
      </Field>
      <Field label={t('app.models.server.bind')}>
        <select aria-label={t('app.models.server.bind')} value={bindHost} disabled={running} onChange={(e) => void saveScope(e.target.value)}>
          <option value={LOOPBACK_HOST}>{t('app.models.server.bindLocal')}</option>
          <option value={LAN_HOST}>{t('app.models.server.bindLan')}</option>
        </select>
      </Field>
      <Field label={t('app.models.server.backend')}>
        <select aria-label={t('app.models.server.backend')} value={backend} onChange={(e) => void saveBackend(e.target.value as InferenceBackend)}>
          <option value="legacy">{t('app.models.server.backendLegacy')}</option>
          <option value="official">{t('app.models.server.backendOfficial')}</option>
        </select>
      </Field>
      <p className="models-note">
        {t(status?.authRequired ? 'app.models.server.authOn' : 'app.models.server.authOff')}{' '}
        {activeKeys !== null && t('app.models.server.activeKeys', { n: activeKeys })}
      </p>
      <Button variant="ghost" onClick={() => openPage('apikeys')}>
        {t('app.models.server.toApiKeys')}
      </Button>
    </>
  );
}

export function ServerSettingsDialog({
  open,
  status,
  onChanged,
  onClose,
}: {
  open: boolean;
  status: LocalServerStatus | null;
  onChanged: () => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useI18n();
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" data-testid="server-dialog">
          <Dialog.Title className="dialog-title">{t('app.models.server.title')}</Dialog.Title>
          <Dialog.Description className="dialog-message">{t('app.models.server.sub')}</Dialog.Description>
          {open && <SettingsBody status={status} onChanged={onChanged} />}
          <div className="dialog-actions">
            <Button onClick={onClose}>{t('app.dialog.close')}</Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
