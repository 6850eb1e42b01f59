// The API-keys page: the local API server block, the key list with its
// actions, the edit-limits panel and the create form. A new or rotated
// secret is held only in this component's state until its banner closes.

import { useCallback, useEffect, useRef, useState } from 'react';
import { Copy, Eye, EyeOff, KeyRound, Plus, RefreshCw, X } from 'lucide-react';

import { client } from '../../api/client';
import { formatDateTime, useI18n } from '../../i18n';
import { Button, Card, Field, PageHeading } from '../../ui/components';
import { confirm } from '../../ui/confirm';
import { toast } from '../../ui/toast';
import { usePolling } from '../../ui/usePolling';
import { CopyButton } from './CopyButton';
import { copyText } from './copy';
import {
  type CreateForm,
  DEFAULT_CREATE_FORM,
  type LimitsForm,
  checkCreate,
  checkLimits,
  limitsFormFor,
  scopeModelIds,
} from './forms';
import {
  type ApiKey,
  PERMISSIONS,
  keyLabel,
  maskSecret,
  normalizeApiKey,
  permissionLabelKey,
  requestUsageText,
  tokenUsageText,
} from './keys';
import { LAN_BIND_HOST, type LocalServerStatus, needsLanConfirmation, parsePort, serverLinks } from './server';
import './system.css';

const STATUS_POLL_MS = 5000;
const LOOPBACK_BIND_HOST = '127.0.0.1';
// This page's notifications, errors included, close sooner than elsewhere.
const NOTICE_MS = 3_200;
const notify = {
  success: (title: string, message?: string) => toast.success(title, message, NOTICE_MS),
  error: (title: string, message?: string) => toast.error(title, message, NOTICE_MS),
};

function asStatus(data: unknown): LocalServerStatus | null {
  return typeof data === 'object' && data !== null && !Array.isArray(data) ? (data as LocalServerStatus) : null;
}

function ServerBlock() {
  const { t } = useI18n();
  const [status, setStatus] = useState<LocalServerStatus | null>(null);
  const [portText, setPortText] = useState('');
  const [busy, setBusy] = useState(false);

  // The port field follows the saved port when it changes, so a status read
  // in the background never overwrites what the user is typing.
  const shownPort = useRef<number | null>(null);
  const show = useCallback((next: LocalServerStatus) => {
    setStatus(next);
    if (typeof next.port === 'number' && next.port !== shownPort.current) {
      shownPort.current = next.port;
      setPortText(String(next.port));
    }
  }, []);

  const refresh = useCallback(async () => {
    const answer = await client.getOpenaiLocalServerStatus();
    const next = answer.success ? asStatus(answer.data) : null;
    if (next) show(next);
  }, [show]);

  usePolling(refresh, STATUS_POLL_MS);

  const running = status?.running === true;

  // Runs one server command; an answer carrying the new status replaces the shown one.
  const act = async (call: () => Promise<{ success: boolean; data?: unknown; error?: string }>, ok: string, failed: (error: string) => string) => {
    setBusy(true);
    try {
      const answer = await call();
      const next = answer.success ? asStatus(answer.data) : null;
      if (next) show(next);
      if (answer.success) notify.success(t(ok));
      else notify.error(failed(answer.error ?? ''));
    } finally {
      setBusy(false);
    }
  };

  const saveConfig = (args: { bindHost: string; port: number }, ok: string) =>
    act(() => client.setOpenaiLocalServerConfig(args), ok, (error) => error || t('apikeys.toast.saveFailed'));

  const chooseBind = async (bindHost: string) => {
    if (!status || bindHost === status.bindHost) return;
    const port = typeof status.port === 'number' ? status.port : 0;
    if (needsLanConfirmation(status.bindHost, bindHost)) {
      await confirm({
        title: t('apikeys.confirm.bind0Title'),
        message: t('apikeys.confirm.bind0Msg'),
        confirmText: t('apikeys.confirm.bind0Ok'),
        action: () => saveConfig({ bindHost, port }, 'apikeys.toast.bindSaved'),
      });
      return;
    }
    await saveConfig({ bindHost, port }, 'apikeys.toast.bindSaved');
  };

  const savePort = async () => {
    const port = parsePort(portText);
    if (port === null) {
      notify.error(t('apikeys.err.port'));
      return;
    }
    await saveConfig({ bindHost: status?.bindHost ?? LOOPBACK_BIND_HOST, port }, 'apikeys.toast.portSaved');
  };

  const links = status ? serverLinks(status) : null;
  return (
    <Card
      title={t('apikeys.server.title')}
      actions={
        <>
          <span className={`pill ${running ? 'pill-ok' : 'pill-off'}`} data-testid="server-state">
            {status === null ? '…' : t(running ? 'apikeys.server.running' : 'apikeys.server.stopped')}
          </span>
          <Button variant="ghost" onClick={() => void refresh()} aria-label={t('apikeys.refresh')} title={t('apikeys.refresh')}>
            <RefreshCw width={14} height={14} />
          </Button>
        </>
      }
    >
      <div className="form-row">
        <Field label={t('apikeys.server.bind')}>
          <select
            value={status?.bindHost ?? LOOPBACK_BIND_HOST}
            disabled={running || busy || status === null}
            onChange={(event) => void chooseBind(event.target.value)}
            data-testid="server-bind"
          >
            <option value={LOOPBACK_BIND_HOST}>{t('apikeys.bind127')}</option>
            <option value={LAN_BIND_HOST}>{t('apikeys.bind0')}</option>
          </select>
        </Field>
        <Field label={t('apikeys.server.port')}>
          <input
            inputMode="numeric"
            value={portText}
            disabled={running || busy}
            onChange={(event) => setPortText(event.target.value)}
            data-testid="server-port"
          />
        </Field>
        <Button onClick={() => void savePort()} disabled={running || busy || status === null}>
          {t('apikeys.server.savePort')}
        </Button>
        <div className="spacer" />
        <Button
          variant="primary"
          disabled={running || busy}
          onClick={() =>
            void act(client.startOpenaiLocalServer, 'apikeys.toast.started', (error) => error || t('apikeys.toast.startFailed'))
          }
        >
          {t('apikeys.server.start')}
        </Button>
        <Button disabled={!running || busy} onClick={() => void act(client.stopOpenaiLocalServer, 'apikeys.toast.stopped', () => t('apikeys.toast.stopFailed'))}>
          {t('apikeys.server.stop')}
        </Button>
        <Button
          disabled={!running || busy}
          onClick={() => void act(client.restartOpenaiLocalServer, 'apikeys.toast.restarted', () => t('apikeys.toast.restartFailed'))}
        >
          {t('apikeys.server.restart')}
        </Button>
      </div>
      {links && (
        <dl className="facts">
          <dt>{t('apikeys.server.baseUrl')}</dt>
          <dd>
            <code data-testid="server-base-url">{links.baseUrl}</code>
            <CopyButton text={links.baseUrl} label={t('apikeys.copy')} durationMs={NOTICE_MS} />
          </dd>
          {links.lanBaseUrls.length > 0 && (
            <>
              <dt>{t('apikeys.server.lanUrls')}</dt>
              <dd className="stack">
                {links.lanBaseUrls.map((url) => (
                  <code key={url}>{url}</code>
                ))}
              </dd>
            </>
          )}
          <dt>{t('apikeys.server.health')}</dt>
          <dd>
            <code>{links.health}</code> · <code>{links.jsonHealth}</code>
          </dd>
          <dt>{t('apikeys.server.openapi')}</dt>
          <dd>
            <code>{links.openapi}</code>
          </dd>
          <dt>{t('apikeys.server.routes')}</dt>
          <dd>{t('apikeys.server.routesText')}</dd>
          {status?.authRequired && (
            <>
              <dt>{t('apikeys.server.auth')}</dt>
              <dd>
                <code>{t('apikeys.server.authHeader')}</code>
              </dd>
            </>
          )}
        </dl>
      )}
    </Card>
  );
}

type NewSecret = { secret: string; name: string };

function SecretBanner({ secret, onClose }: { secret: NewSecret; onClose: () => void }) {
  const { t } = useI18n();
  const [visible, setVisible] = useState(false);
  return (
    <div className="secret-banner" role="alert" data-testid="secret-banner">
      <div className="secret-banner-head">
        <KeyRound width={16} height={16} />
        <strong>{t('apikeys.banner.title', { name: secret.name })}</strong>
      </div>
      <p className="muted">{t('apikeys.banner.hint')}</p>
      <div className="secret-row">
        <code data-testid="secret-value">{visible ? secret.secret : maskSecret(secret.secret)}</code>
        <Button variant="ghost" onClick={() => setVisible(!visible)} data-testid="secret-toggle">
          {visible ? <EyeOff width={14} height={14} /> : <Eye width={14} height={14} />}
          {t(visible ? 'apikeys.banner.hide' : 'apikeys.banner.show')}
        </Button>
        <Button variant="ghost" onClick={() => void copyText(secret.secret, undefined, NOTICE_MS)}>
          <Copy width={14} height={14} />
          {t('apikeys.copy')}
        </Button>
        <div className="spacer" />
        <Button onClick={onClose}>
          <X width={14} height={14} />
          {t('apikeys.banner.close')}
        </Button>
      </div>
    </div>
  );
}

const LIMIT_FIELDS: Array<{ field: keyof LimitsForm; label: string; hint?: string }> = [
  { field: 'quotaMaxRequests', label: 'apikeys.field.quotaRequests', hint: 'apikeys.field.quotaHint' },
  { field: 'quotaMaxInputTokens', label: 'apikeys.field.quotaInput', hint: 'apikeys.field.quotaHint' },
  { field: 'quotaMaxOutputTokens', label: 'apikeys.field.quotaOutput', hint: 'apikeys.field.quotaHint' },
];

function LimitFields<F extends Pick<LimitsForm, 'quotaMaxRequests' | 'quotaMaxInputTokens' | 'quotaMaxOutputTokens' | 'expiresInDays' | 'rateLimit'>>({
  form,
  onChange,
  expiryHint,
}: {
  form: F;
  onChange: (next: F) => void;
  expiryHint: string;
}) {
  const { t } = useI18n();
  const input = (field: keyof LimitsForm) => (
    <input
      inputMode="numeric"
      value={form[field]}
      onChange={(event) => onChange({ ...form, [field]: event.target.value })}
      data-testid={`field-${field}`}
    />
  );
  return (
    <div className="form-grid">
      <Field label={t('apikeys.field.rate')}>{input('rateLimit')}</Field>
      {LIMIT_FIELDS.map(({ field, label, hint }) => (
        <Field key={field} label={t(label)} hint={hint && t(hint)}>
          {input(field)}
        </Field>
      ))}
      <Field label={t('apikeys.field.expiresDays')} hint={t(expiryHint)}>
        {input('expiresInDays')}
      </Field>
    </div>
  );
}

function EditLimits({ apiKey, onDone, onRotate }: { apiKey: ApiKey; onDone: (changed: boolean) => void; onRotate: () => void }) {
  const { t } = useI18n();
  const [form, setForm] = useState<LimitsForm>(() => limitsFormFor(apiKey, Math.floor(Date.now() / 1000)));
  const [busy, setBusy] = useState(false);

  const save = async () => {
    const checked = checkLimits(form);
    if (!checked.ok) {
      notify.error(t(checked.refusal));
      return;
    }
    setBusy(true);
    const answer = await client.updateApiKeyQuota({ keyId: apiKey.key_id, ...checked.value });
    setBusy(false);
    if (answer.success) {
      notify.success(t('apikeys.toast.limitsUpdated'));
      onDone(true);
    } else {
      notify.error(answer.error || t('apikeys.toast.limitsFailed'));
    }
  };

  return (
    <div className="edit-panel" data-testid="edit-limits">
      <LimitFields form={form} onChange={setForm} expiryHint="apikeys.field.expiresHintEdit" />
      <div className="form-row">
        <Button variant="primary" disabled={busy} onClick={() => void save()}>
          {t('apikeys.save')}
        </Button>
        <Button disabled={busy} onClick={() => onDone(false)}>
          {t('apikeys.cancel')}
        </Button>
        <div className="spacer" />
        <Button variant="danger" disabled={busy} onClick={onRotate}>
          {t('apikeys.action.resetSecret')}
        </Button>
      </div>
    </div>
  );
}

function timeText(seconds: number | null, t: (key: string) => string, empty: string): string {
  return seconds === null ? t(empty) : formatDateTime(seconds * 1000);
}

function KeyRow({
  apiKey,
  editing,
  onEdit,
  onEditDone,
  onRotate,
  onRevoke,
  onDelete,
}: {
  apiKey: ApiKey;
  editing: boolean;
  onEdit: () => void;
  onEditDone: (changed: boolean) => void;
  onRotate: () => void;
  onRevoke: () => void;
  onDelete: () => void;
}) {
  const { t } = useI18n();
  const usage = requestUsageText(apiKey);
  const active = apiKey.status === 'active';
  return (
    <li className="key-row" data-testid="key-row" data-key-name={apiKey.name} data-key-id={apiKey.key_id}>
      <div className="key-head">
        <strong className="key-name">{apiKey.name}</strong>
        <span className={`pill pill-${active ? 'ok' : 'off'}`}>{t(`apikeys.status.${apiKey.status}`)}</span>
        <code className="muted">{keyLabel(apiKey)}</code>
        <div className="spacer" />
        {active && (
          <>
            <Button onClick={onEdit} disabled={editing}>
              {t('apikeys.action.edit')}
            </Button>
            <Button onClick={onRotate}>{t('apikeys.action.rotate')}</Button>
            <Button onClick={onRevoke}>{t('apikeys.action.revoke')}</Button>
          </>
        )}
        <Button variant="danger" onClick={onDelete}>
          {t('apikeys.action.delete')}
        </Button>
      </div>
      {apiKey.description !== '' && <p className="muted key-desc">{apiKey.description}</p>}
      <dl className="key-facts">
        <dt>{t('apikeys.fact.created')}</dt>
        <dd>{timeText(apiKey.created_at, t, 'apikeys.fact.none')}</dd>
        <dt>{t('apikeys.fact.expires')}</dt>
        <dd>{timeText(apiKey.expires_at, t, 'apikeys.fact.never')}</dd>
        <dt>{t('apikeys.fact.updated')}</dt>
        <dd>{timeText(apiKey.updated_at, t, 'apikeys.fact.none')}</dd>
        <dt>{t('apikeys.fact.requests')}</dt>
        <dd data-testid="key-usage">{t(usage.key, usage.params)}</dd>
        <dt>{t('apikeys.fact.inputTokens')}</dt>
        <dd>{tokenUsageText(apiKey.usage_input_tokens, apiKey.quota_max_input_tokens)}</dd>
        <dt>{t('apikeys.fact.outputTokens')}</dt>
        <dd>{tokenUsageText(apiKey.usage_output_tokens, apiKey.quota_max_output_tokens)}</dd>
        <dt>{t('apikeys.fact.rate')}</dt>
        <dd>
          {apiKey.rate_limit} {t('apikeys.perMinute')}
        </dd>
        <dt>{t('apikeys.fact.permissions')}</dt>
        <dd>{apiKey.permissions.map((p) => t(permissionLabelKey(p))).join('、') || '—'}</dd>
        <dt>{t('apikeys.fact.models')}</dt>
        <dd>{apiKey.allowed_models.length > 0 ? apiKey.allowed_models.join(', ') : t('apikeys.scope.all')}</dd>
      </dl>
      {editing && <EditLimits apiKey={apiKey} onDone={onEditDone} onRotate={onRotate} />}
    </li>
  );
}

function CreateKey({ onCreated, onClose }: { onCreated: (secret: NewSecret) => void; onClose: () => void }) {
  const { t } = useI18n();
  const [form, setForm] = useState<CreateForm>(DEFAULT_CREATE_FORM);
  const [models, setModels] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    void (async () => {
      const local = await client.getLocalModels();
      const localModels = local.success ? (local.data ?? []) : [];
      const catalog = localModels.length > 0 ? null : await client.getModels();
      if (live) setModels(scopeModelIds(localModels, catalog?.success ? (catalog.data ?? []) : []));
    })();
    return () => {
      live = false;
    };
  }, []);

  const togglePermission = (permission: string) =>
    setForm((f) => ({
      ...f,
      permissions: f.permissions.includes(permission) ? f.permissions.filter((p) => p !== permission) : [...f.permissions, permission],
    }));
  const toggleModel = (id: string) =>
    setForm((f) => ({
      ...f,
      selectedModels: f.selectedModels.includes(id) ? f.selectedModels.filter((m) => m !== id) : [...f.selectedModels, id],
    }));

  const submit = async () => {
    const checked = checkCreate(form);
    if (!checked.ok) {
      notify.error(t(checked.refusal));
      return;
    }
    setBusy(true);
    const answer = await client.generateApiKey(checked.value);
    setBusy(false);
    const data = answer.data as { key?: unknown } | undefined;
    if (answer.success && typeof data?.key === 'string') {
      onCreated({ secret: data.key, name: checked.value.name });
      setForm(DEFAULT_CREATE_FORM);
      notify.success(t('apikeys.toast.created'));
    } else {
      notify.error(answer.error || t('apikeys.toast.createFailed'));
    }
  };

  return (
    <Card title={t('apikeys.create.title')} className="create-card">
      <div className="form-grid">
        <Field label={t('apikeys.field.name')}>
          <input value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} data-testid="field-name" />
        </Field>
        <Field label={t('apikeys.field.description')}>
          <input value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
        </Field>
      </div>
      <div className="field">
        <span className="field-label">{t('apikeys.fact.permissions')}</span>
        <div className="chips">
          {PERMISSIONS.map((permission) => (
            <label key={permission} className="chip">
              <input type="checkbox" checked={form.permissions.includes(permission)} onChange={() => togglePermission(permission)} />
              {t(permissionLabelKey(permission))}
            </label>
          ))}
        </div>
      </div>
      <div className="field">
        <span className="field-label">{t('apikeys.fact.models')}</span>
        <div className="chips">
          {(['all', 'selected'] as const).map((scope) => (
            <label key={scope} className="chip">
              <input type="radio" name="scope" checked={form.scope === scope} onChange={() => setForm({ ...form, scope })} />
              {t(`apikeys.scope.${scope}`)}
            </label>
          ))}
        </div>
        {form.scope === 'selected' && (
          <div className="chips model-choices">
            {models === null && <span className="muted">…</span>}
            {models?.length === 0 && <span className="muted">{t('apikeys.scope.noModels')}</span>}
            {models?.map((id) => (
              <label key={id} className="chip">
                <input type="checkbox" checked={form.selectedModels.includes(id)} onChange={() => toggleModel(id)} />
                {id}
              </label>
            ))}
          </div>
        )}
      </div>
      <LimitFields form={form} onChange={setForm} expiryHint="apikeys.field.expiresHintCreate" />
      <div className="form-row">
        <Button variant="primary" disabled={busy} onClick={() => void submit()} data-testid="create-submit">
          {t('apikeys.create.submit')}
        </Button>
        <Button disabled={busy} onClick={onClose}>
          {t('apikeys.cancel')}
        </Button>
      </div>
    </Card>
  );
}

export function ApiKeysPage() {
  const { t } = useI18n();
  const [keys, setKeys] = useState<ApiKey[] | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [secret, setSecret] = useState<NewSecret | null>(null);

  const reload = useCallback(async () => {
    const answer = await client.listApiKeys();
    if (answer.success && Array.isArray(answer.data)) {
      setKeys(answer.data.filter((k): k is Record<string, unknown> => typeof k === 'object' && k !== null).map(normalizeApiKey));
    } else if (!answer.success) {
      setKeys((current) => current ?? []);
      notify.error(t('apikeys.toast.listFailed'), answer.error);
    }
  }, [t]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const rotate = async (apiKey: ApiKey) => {
    if (!window.confirm(t('apikeys.confirm.rotate'))) return;
    const answer = await client.rotateApiKey({ keyId: apiKey.key_id });
    if (answer.success && typeof answer.data === 'string') {
      setSecret({ secret: answer.data, name: apiKey.name });
      setEditing(null);
      notify.success(t('apikeys.toast.rotated'));
      await reload();
    } else {
      notify.error(t('apikeys.toast.rotateFailed'), answer.error);
    }
  };

  const simple = async (
    apiKey: ApiKey,
    question: string,
    call: (args: { keyId: string }) => Promise<{ success: boolean; error?: string }>,
    ok: string,
    failed: string,
  ) => {
    if (!window.confirm(t(question))) return;
    const answer = await call({ keyId: apiKey.key_id });
    if (answer.success) {
      if (editing === apiKey.key_id) setEditing(null);
      notify.success(t(ok));
      await reload();
    } else {
      notify.error(t(failed), answer.error);
    }
  };

  return (
    <div className="system-page" data-testid="apikeys-page">
      <PageHeading>{t('apikeys.heading')}</PageHeading>
      <ServerBlock />
      {secret && <SecretBanner secret={secret} onClose={() => setSecret(null)} />}
      <Card
        title={t('apikeys.list.title')}
        actions={
          !creating && (
            <Button variant="primary" onClick={() => setCreating(true)} data-testid="create-open">
              <Plus width={14} height={14} />
              {t('apikeys.create.title')}
            </Button>
          )
        }
      >
        {creating && (
          <CreateKey
            onClose={() => setCreating(false)}
            onCreated={(created) => {
              setSecret(created);
              setCreating(false);
              void reload();
            }}
          />
        )}
        {keys === null && <p className="muted">…</p>}
        {keys?.length === 0 && <p className="muted">{t('apikeys.list.empty')}</p>}
        {keys && keys.length > 0 && (
          <ul className="stack-list key-list">
            {keys.map((apiKey) => (
              <KeyRow
                key={apiKey.key_id}
                apiKey={apiKey}
                editing={editing === apiKey.key_id}
                onEdit={() => setEditing(apiKey.key_id)}
                onEditDone={(changed) => {
                  setEditing(null);
                  if (changed) void reload();
                }}
                onRotate={() => void rotate(apiKey)}
                onRevoke={() => void simple(apiKey, 'apikeys.confirm.revoke', client.revokeApiKey, 'apikeys.toast.revoked', 'apikeys.toast.revokeFailed')}
                onDelete={() => void simple(apiKey, 'apikeys.confirm.delete', client.deleteApiKey, 'apikeys.toast.deleted', 'apikeys.toast.deleteFailed')}
              />
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
