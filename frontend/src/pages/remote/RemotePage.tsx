// The remote-access page: the domain and ACME settings with the certificate
// request, the HTTPS server, and what resolution and the certificate say.

import { useCallback, useRef, useState } from 'react';
import { RefreshCw } from 'lucide-react';

import { client } from '../../api/client';
import { formatDateTime, useI18n } from '../../i18n';
import { Button, Card, Field } from '../../ui/components';
import { toast } from '../../ui/toast';
import { usePolling } from '../../ui/usePolling';
import { CopyButton } from '../apikeys/CopyButton';
import '../apikeys/system.css';
import {
  INITIAL_REMOTE_STATUS,
  type RemoteConfig,
  type RemoteStatus,
  addressesText,
  configPayload,
  httpsPortEntry,
  publicBaseUrl,
} from './remote';

const STATUS_POLL_MS = 5000;

const TEXT_FIELDS = [
  { key: 'domain', label: 'remote.cert.domain', placeholder: 'api.example.com', testId: 'remote-domain' },
  { key: 'acmeEmail', label: 'remote.cert.email', placeholder: 'admin@example.com', testId: 'remote-email' },
] as const;

type Envelope = { success: boolean; data?: unknown; error?: string };

// The status answer over the defaults, so a missing field reads as before the first answer.
function asStatus(data: unknown): RemoteStatus | null {
  if (typeof data !== 'object' || data === null || Array.isArray(data)) return null;
  const raw = data as Partial<RemoteStatus>;
  return {
    ...INITIAL_REMOTE_STATUS,
    ...raw,
    config: { ...INITIAL_REMOTE_STATUS.config, ...(raw.config ?? {}) },
    dnsIpv4: Array.isArray(raw.dnsIpv4) ? raw.dnsIpv4 : [],
  };
}

type Load = { state: 'loading' } | { state: 'ready' } | { state: 'failed'; message: string };

export function RemotePage() {
  const { t } = useI18n();
  const [status, setStatus] = useState<RemoteStatus>(INITIAL_REMOTE_STATUS);
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [form, setForm] = useState<RemoteConfig | null>(null);
  const [portText, setPortText] = useState(String(INITIAL_REMOTE_STATUS.config.httpsPort));
  const [dnsText, setDnsText] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  // The form takes the saved configuration once; later reads leave the user's edits alone.
  const formTaken = useRef(false);

  const refresh = useCallback(async () => {
    const answer = await client.getRemoteAccessStatus();
    if (!answer.success) {
      setLoad((current) => (current.state === 'ready' ? current : { state: 'failed', message: answer.error || t('remote.err.ipc') }));
      return;
    }
    const next = asStatus(answer.data);
    if (next === null) {
      setLoad((current) => (current.state === 'ready' ? current : { state: 'failed', message: t('remote.err.emptyData') }));
      return;
    }
    setLoad({ state: 'ready' });
    if (!formTaken.current) {
      formTaken.current = true;
      setForm(next.config);
      setPortText(String(next.config.httpsPort));
    }
    setStatus(next);
  }, [t]);

  usePolling(refresh, STATUS_POLL_MS);

  // Runs one command, then reads the status again.
  const act = async (call: () => Promise<Envelope>, onSuccess: (answer: Envelope) => void, failTitle: string) => {
    setBusy(true);
    try {
      const answer = await call();
      if (answer.success) {
        onSuccess(answer);
      } else {
        toast.error(t(failTitle), answer.error || t('remote.unknownError'));
      }
      await refresh();
    } finally {
      setBusy(false);
    }
  };

  if (load.state === 'loading') return <p className="muted">…</p>;
  if (load.state === 'failed') {
    return (
      <div className="system-page">
        <Card>
          <p className="log-error" role="alert">
            {load.message}
          </p>
          <Button onClick={() => void refresh()}>
            <RefreshCw width={14} height={14} />
            {t('remote.retry')}
          </Button>
        </Card>
      </div>
    );
  }

  const config = form ?? status.config;
  const setConfig = (patch: Partial<RemoteConfig>) => setForm({ ...config, ...patch });
  const port = httpsPortEntry(portText);
  const portValue = 'port' in port ? port.port : null;
  const baseUrl = publicBaseUrl(config.domain, portValue);
  const runningPort = status.config.httpsPort;

  const saveConfig = () =>
    act(
      () => client.saveRemoteAccessConfig(configPayload({ ...config, httpsPort: portValue ?? Number.NaN })),
      () => toast.success(t('remote.toast.saved'), t('remote.toast.savedMsg')),
      'remote.toast.saveFailed',
    );

  const savePort = () => {
    if (!('port' in port)) {
      toast.error(t(port.refusal));
      return;
    }
    void act(
      () => client.saveRemoteAccessConfig({ httpsPort: port.port }),
      () => toast.success(t('remote.toast.saved'), t('remote.toast.savedMsg')),
      'remote.toast.saveFailed',
    );
  };

  const explainDns = async () => {
    const answer = await client.explainRemoteAccessDns();
    if (answer.success && typeof answer.data === 'string') setDnsText(answer.data);
    else toast.error(t('remote.toast.dnsFailed'), answer.error);
  };

  const cert = status.certificate;
  return (
    <div className="system-page" data-testid="remote-page">
      <Card title={t('remote.cert.title')}>
        {status.configReadError && (
          <p className="notice-block log-error" data-testid="remote-config-unreadable" title={status.configReadError}>
            {t('remote.cert.configUnreadable')}
          </p>
        )}
        <div className="form-grid">
          {TEXT_FIELDS.map(({ key, label, placeholder, testId }) => (
            <Field key={key} label={t(label)}>
              <input
                value={config[key]}
                placeholder={placeholder}
                onChange={(e) => setConfig({ [key]: e.target.value })}
                data-testid={testId}
              />
            </Field>
          ))}
        </div>
        <div className="chips">
          {(['useStaging', 'autoRenew', 'enabled'] as const).map((flag) => (
            <label key={flag} className="chip">
              <input type="checkbox" checked={config[flag]} onChange={(e) => setConfig({ [flag]: e.target.checked })} />
              {t(`remote.cert.${flag}`)}
            </label>
          ))}
        </div>
        <div className="form-row">
          <Button variant="primary" disabled={busy} onClick={() => void saveConfig()}>
            {t('remote.cert.save')}
          </Button>
          <Button
            disabled={busy || status.acmeInProgress}
            onClick={() =>
              void act(
                client.requestRemoteAcmeCertificate,
                () => toast.success(t('remote.toast.acmeDone'), t('remote.toast.acmeDoneMsg')),
                'remote.toast.acmeFailed',
              )
            }
          >
            {status.acmeInProgress ? t('remote.cert.requesting') : t('remote.cert.request')}
          </Button>
          <Button disabled={busy} onClick={() => void explainDns()}>
            {t('remote.cert.explainDns')}
          </Button>
        </div>
        {dnsText !== null && <pre className="notice-block">{dnsText}</pre>}
        <p className="muted">{t('remote.cert.note')}</p>
      </Card>

      <Card title={t('remote.https.title')}>
        <div className="form-row">
          <Field label={t('remote.https.port')}>
            <input inputMode="numeric" value={portText} onChange={(e) => setPortText(e.target.value)} data-testid="remote-port" />
          </Field>
          <Button disabled={busy} onClick={savePort}>
            {t('remote.https.savePort')}
          </Button>
          <div className="spacer" />
          {status.httpsRunning ? (
            <Button
              disabled={busy}
              onClick={() => void act(client.stopRemoteHttpsServer, () => toast.success(t('remote.toast.stopped')), 'remote.toast.stopFailed')}
            >
              {t('remote.https.stop')}
            </Button>
          ) : (
            <Button
              variant="primary"
              disabled={busy}
              onClick={() =>
                void act(
                  client.startRemoteHttpsServer,
                  (answer) =>
                    toast.success(
                      t('remote.toast.started'),
                      `0.0.0.0:${asStatus(answer.data)?.config.httpsPort ?? runningPort}`,
                    ),
                  'remote.toast.startFailed',
                )
              }
            >
              {t('remote.https.start')}
            </Button>
          )}
        </div>
        <dl className="facts">
          <dt>{t('remote.https.service')}</dt>
          <dd data-testid="remote-service">
            {status.httpsRunning ? t('remote.https.running', { port: runningPort }) : t('remote.https.notRunning')}
          </dd>
          {baseUrl !== null && (
            <>
              <dt>{t('remote.https.baseUrl')}</dt>
              <dd>
                <code data-testid="remote-base-url">{baseUrl}</code>
                <CopyButton text={baseUrl} label={t('apikeys.copy')} />
              </dd>
            </>
          )}
        </dl>
      </Card>

      <Card title={t('remote.dns.title')}>
        <dl className="facts">
          <dt>{t('remote.dns.ipv4')}</dt>
          <dd>{addressesText(status.dnsIpv4)}</dd>
          <dt>{t('remote.dns.publicIpv4')}</dt>
          <dd>{addressesText(status.publicIpv4)}</dd>
          {cert ? (
            <>
              <dt>{t('remote.dns.subject')}</dt>
              <dd>{cert.subject}</dd>
              <dt>{t('remote.dns.issuer')}</dt>
              <dd data-testid="remote-issuer">{cert.issuer}</dd>
              <dt>{t('remote.dns.notAfter')}</dt>
              <dd data-testid="remote-not-after">
                {cert.notAfter}
                {t('remote.dns.daysLeft', { d: cert.daysRemaining })}
              </dd>
              <dt>{t('remote.dns.valid')}</dt>
              <dd>{t(cert.isValid ? 'remote.yes' : 'remote.no')}</dd>
            </>
          ) : (
            <>
              <dt>{t('remote.dns.certificate')}</dt>
              <dd>{t('remote.dns.noCert')}</dd>
            </>
          )}
          <dt>{t('remote.dns.lastError')}</dt>
          <dd className={status.lastError ? 'log-error' : undefined}>{status.lastError ?? '—'}</dd>
          <dt>{t('remote.dns.lastIssued')}</dt>
          <dd>{status.lastIssuedAt !== null ? formatDateTime(status.lastIssuedAt * 1000) : '—'}</dd>
        </dl>
      </Card>
    </div>
  );
}
