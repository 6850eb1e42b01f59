// Model management: the local API bar, the loaded models, the local library
// and the per-model MLX settings.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { Switch } from 'radix-ui';
import { ChevronDown, ChevronRight, Copy, Eject, RefreshCw, Settings2, SlidersHorizontal, Trash2 } from 'lucide-react';

import { client } from '../../api/client';
import { coreText } from '../../api/coreText';
import { useShell } from '../../app/ShellContext';
import { formatBytes } from '../../api/format';
import type { Model } from '../../api/records';
import { useI18n } from '../../i18n';
import { Button, Card, Spinner } from '../../ui/components';
import { toast } from '../../ui/toast';
import { usePolling } from '../../ui/usePolling';
import { findLocalModel, loadableModels, loadedModelRows } from './displayName';
import { filterLocalModels, invalidCopyText, libraryDescription, libraryMainAction } from './library';
import { MlxSettingsDialog } from './MlxSettingsDialog';
import { ServerSettingsDialog } from './ServerSettingsDialog';
import { type LocalServerStatus, apiAddresses, initialApiAddress, localServerStatus, sampleRequestLine } from './server';
import { openPage } from './openPage';
import './models.css';

const STATUS_POLL_MS = 8_000;
const LIBRARY_ID = 'models-library';

async function copyText(text: string, t: (key: string) => string) {
  try {
    await navigator.clipboard.writeText(text);
    toast.success(t('app.models.copied'));
  } catch {
    toast.error(t('app.models.copyFailed'));
  }
}

function ApiBar({ status, refresh, onSettings }: { status: LocalServerStatus | null; refresh: () => Promise<void>; onSettings: () => void }) {
  const { t } = useI18n();
  const shell = useShell();
  const [chosen, setChosen] = useState<string | null>(null);
  const [switching, setSwitching] = useState(false);
  const addresses = status ? apiAddresses(status) : [];
  const selected = chosen && addresses.some((a) => a.url === chosen) ? chosen : (addresses[0]?.url ?? (status ? initialApiAddress(status) : ''));
  const running = status?.running ?? false;
  const loadable = loadableModels(shell.localModels, shell.loadedModelIds);

  const toggle = async (on: boolean) => {
    setSwitching(true);
    const answer = on ? await client.startOpenaiLocalServer() : await client.stopOpenaiLocalServer();
    setSwitching(false);
    if (answer.success) toast.success(t(on ? 'app.models.api.started' : 'app.models.api.stopped'));
    else toast.error(t('app.models.api.saveFailed'), answer.error);
    await refresh();
  };

  const chooseModel = (id: string) => {
    if (id === '') return;
    void shell.loadModel(id);
  };

  return (
    <Card className="api-bar">
      <div className="api-bar-row">
        <label className="api-switch">
          <Switch.Root
            className="switch"
            checked={running}
            disabled={switching || status === null}
            onCheckedChange={(on) => void toggle(on)}
            aria-label={t('app.models.api.title')}
            data-testid="api-switch"
          >
            <Switch.Thumb className="switch-thumb" />
          </Switch.Root>
          <span className="api-title">{t('app.models.api.title')}</span>
          <span className={`api-state ${running ? 'on' : ''}`}>{t(running ? 'app.models.api.running' : 'app.models.api.idle')}</span>
        </label>
        <select className="api-address" aria-label={t('app.models.api.address')} value={selected} onChange={(e) => setChosen(e.target.value)}>
          {addresses.map((a) => (
            <option key={a.url} value={a.url}>
              {t(a.label.key, a.label.params)} · {a.url}
            </option>
          ))}
        </select>
        <Button variant="ghost" disabled={!running} onClick={() => void copyText(selected, t)} title={t('app.models.copy')}>
          <Copy size={14} />
        </Button>
        <Button variant="ghost" onClick={() => void refresh()} title={t('app.models.refresh')}>
          <RefreshCw size={14} />
        </Button>
        <Button variant="ghost" onClick={onSettings} title={t('app.models.server.title')} data-testid="server-settings">
          <Settings2 size={14} />
        </Button>
        {loadable.length > 0 ? (
          <select className="api-load" aria-label={t('app.models.loadMenu')} value="" onChange={(e) => chooseModel(e.target.value)}>
            <option value="">{t('app.models.loadMenu')}</option>
            {loadable.map((m) => (
              <option key={m.id} value={m.id}>
                {/* Choosing a copy that is not fully downloaded continues its download. */}
                {m.file_valid ? m.name || m.id : t('app.models.loadMenuUnfinished', { name: m.name || m.id })}
              </option>
            ))}
          </select>
        ) : (
          <Button onClick={() => document.getElementById(LIBRARY_ID)?.scrollIntoView({ behavior: 'smooth' })}>{t('app.models.loadMenu')}</Button>
        )}
        <Button disabled title={t('app.models.api.mcpSoon')}>
          mcp.json
        </Button>
      </div>
      {running && status && (
        <p className="api-base">
          {t('app.models.api.baseUrl')} <code data-testid="api-base-url">{status.baseUrl}</code>
        </p>
      )}
    </Card>
  );
}

function LoadedModels({ status, onSettings }: { status: LocalServerStatus | null; onSettings: (id: string) => void }) {
  const { t } = useI18n();
  const shell = useShell();
  const [open, setOpen] = useState<string | null>(null);
  const rows = loadedModelRows(shell.loadedModelIds, shell.localModels);
  const curl = (id: string) => sampleRequestLine(id, status);

  const unload = (id: string | null) => shell.unloadNow(id);

  return (
    <Card
      title={t('app.models.loaded.title')}
      actions={
        rows.length > 0 && (
          <Button variant="danger" onClick={() => void unload(null)}>
            {t('app.models.loaded.unloadAll')}
          </Button>
        )
      }
    >
      {rows.length === 0 && <p className="page-empty">{t('app.models.loaded.empty')}</p>}
      <ul className="stack-list loaded-list">
        {rows.map(({ id, name, model }) => (
          <li key={id} className="loaded-item" data-testid="loaded-model" data-model-id={id}>
            <div className="loaded-head">
              <button type="button" className="icon-btn" onClick={() => setOpen(open === id ? null : id)} aria-label={t('app.models.loaded.details')}>
                {open === id ? <ChevronDown size={16} /> : <ChevronRight size={16} />}
              </button>
              <span className="loaded-name">{name}</span>
              {shell.selectedChatModel === id && <span className="hf-badge">{t('app.models.loaded.chatModel')}</span>}
              <span className="loaded-size">{model && model.size_bytes > 0 ? formatBytes(model.size_bytes) : '—'}</span>
              <div className="loaded-actions">
                <Button variant="ghost" onClick={() => onSettings(id)} title={t('app.models.mlx.title')}>
                  <SlidersHorizontal size={14} />
                </Button>
                <Button variant="ghost" onClick={() => void copyText(id, t)} title={t('app.models.copyId')}>
                  <Copy size={14} />
                </Button>
                <Button onClick={() => shell.set({ selectedChatModel: id })} disabled={shell.selectedChatModel === id}>
                  {t('app.models.loaded.useForChat')}
                </Button>
                <Button variant="ghost" onClick={() => void unload(id)} title={t('app.models.loaded.eject')} data-testid="eject">
                  <Eject size={14} />
                </Button>
              </div>
            </div>
            {curl(id) !== null && (
              <div className="loaded-curl">
                <pre data-testid="loaded-curl">{curl(id)}</pre>
                <Button variant="ghost" onClick={() => void copyText(curl(id) ?? '', t)} title={t('app.models.copy')}>
                  <Copy size={14} />
                </Button>
              </div>
            )}
            {open === id && <p className="mono loaded-path">{model?.local_path || '—'}</p>}
          </li>
        ))}
      </ul>
    </Card>
  );
}

function LibraryCard({ model, onSettings }: { model: Model; onSettings: (id: string) => void }) {
  const { t, locale } = useI18n();
  const shell = useShell();
  const action = libraryMainAction(model, shell.downloadTasks, shell.loadedModelIds, shell.loadingModelIds);
  const describe = (text: ReturnType<typeof libraryDescription>) => (typeof text === 'string' ? text : t(text.key, text.params));
  const invalid = (text: ReturnType<typeof invalidCopyText>) =>
    typeof text === 'string' ? text : t(text.key, text.params && { ...text.params, reason: coreText(text.params.reason ?? '', locale) });
  let main;
  if (action.kind === 'resume') {
    main = (
      <Button variant="primary" onClick={() => void shell.resumeDownload(action.task.id)}>
        {t(action.task.status === 'Failed' ? 'app.models.lib.retry' : 'app.models.lib.resume')}
      </Button>
    );
  } else if (action.kind === 'redownload') {
    main = (
      <Button
        variant="primary"
        onClick={() =>
          // Said once the core has started the download: a copy a download
          // left unfinished continues from its bytes on disk. A refusal shows
          // only the refusal.
          void shell.requestDownload(
            { modelId: model.id, modelName: model.name, repo: action.repo, fileName: action.fileName },
            {
              announceStarted: (detail) =>
                toast.success(t(model.file_validation_code === 'download_unfinished' ? 'app.models.lib.redownloadResumes' : 'app.models.lib.redownloadStarted'), detail),
            },
          )
        }
      >
        {t('app.models.lib.redownload')}
      </Button>
    );
  } else if (action.kind === 'embedding') {
    main = null;
  } else if (action.kind === 'loading') {
    main = (
      <Button variant="primary" disabled aria-busy="true">
        <Spinner size={14} /> {t('app.models.lib.loading')}
      </Button>
    );
  } else if (action.kind === 'loaded') {
    main = <Button disabled>{t('app.models.lib.loaded')}</Button>;
  } else {
    main = (
      <Button variant="primary" onClick={() => void shell.loadModel(model.id)}>
        {t('app.models.lib.load')}
      </Button>
    );
  }
  return (
    <li className="lib-card" data-testid="library-model" data-model-id={model.id}>
      <div className="lib-head">
        <span className="lib-name">{model.name || model.id}</span>
        {model.quantization_formats[0] && <span className="hf-badge">{model.quantization_formats[0]}</span>}
        <span className="lib-size">{model.size_bytes > 0 ? formatBytes(model.size_bytes) : '—'}</span>
      </div>
      <p className="mono lib-id">{model.id}</p>
      {model.description && <p className="lib-desc">{describe(libraryDescription(model.description))}</p>}
      {model.local_path && <p className="mono lib-path">{model.local_path}</p>}
      {!model.file_valid && <p className="lib-invalid">{invalid(invalidCopyText(model, shell.downloadTasks))}</p>}
      {action.kind === 'embedding' && (
        <p className="models-note" data-testid="library-embedding">
          {t('app.models.lib.embedding')}
        </p>
      )}
      {model.tags.length > 0 && (
        <div className="hf-tags">
          {model.tags.map((tag) => (
            <span key={tag} className="hf-tag">
              {tag}
            </span>
          ))}
        </div>
      )}
      <div className="lib-actions">
        <Button variant="ghost" onClick={() => onSettings(model.id)}>
          <SlidersHorizontal size={14} /> {t('app.models.mlx.short')}
        </Button>
        <Button variant="ghost" onClick={() => void shell.deleteModel(model)}>
          <Trash2 size={14} /> {t('app.models.lib.delete')}
        </Button>
        {action.kind === 'loaded' && (
          <Button variant="ghost" onClick={() => void shell.unloadModel(model.id)}>
            <Eject size={14} /> {t('app.models.lib.unload')}
          </Button>
        )}
        {main}
      </div>
    </li>
  );
}

function gib(mb: number): string {
  return (mb / 1024).toFixed(1);
}

function LocalLibrary({ onSettings }: { onSettings: (id: string) => void }) {
  const { t, locale } = useI18n();
  const shell = useShell();
  const query = shell.modelSearch;
  const shown = filterLocalModels(shell.localModels, query);
  const rec = shell.recommendations;
  return (
    <Card
      title={t('app.models.lib.title')}
      actions={
        <Button onClick={() => void shell.scanLocalModels()} disabled={shell.scanning}>
          {shell.scanning ? <Spinner size={14} /> : <RefreshCw size={14} />} {t('app.models.refresh')}
        </Button>
      }
    >
      <div id={LIBRARY_ID} />
      <p className="models-note">{t('app.models.lib.intro')}</p>
      <input
        className="lib-search"
        value={query}
        placeholder={t('app.models.lib.search')}
        aria-label={t('app.models.lib.search')}
        onChange={(e) => shell.set({ modelSearch: e.target.value })}
      />
      {shell.scanning && <p className="models-note">{t('app.models.lib.scanning')}</p>}
      {rec && (
        <div className="lib-rec" data-testid="library-rec">
          <p>
            {t('app.models.lib.memory', {
              avail: gib(rec.memory_available_mb),
              total: gib(rec.memory_total_mb),
              budget: gib(rec.headroom_budget_mb),
            })}
          </p>
          {rec.best_local_model ? (
            <p>
              {t('app.models.lib.bestLocal')}
              <strong>{rec.best_local_model.name || rec.best_local_model.id}</strong>
            </p>
          ) : (
            <p>{t('app.models.lib.noCatalogFit')}</p>
          )}
          {rec.fp4_note_zh && <p className="models-note">{locale === 'en' ? t('app.models.lib.fp4Note') : rec.fp4_note_zh}</p>}
        </div>
      )}
      {shown.length === 0 ? (
        <div className="lib-empty">
          <p className="page-empty">
            {query.trim() === '' ? t('app.models.lib.empty') : t('app.models.lib.noMatch', { root: shell.modelsLibraryRoot ?? '—' })}
          </p>
          <Button onClick={() => openPage('discover')}>{t('app.models.lib.toDiscover')}</Button>
        </div>
      ) : (
        <ul className="stack-list lib-list">
          {shown.map((m) => (
            <LibraryCard key={m.id} model={m} onSettings={onSettings} />
          ))}
        </ul>
      )}
    </Card>
  );
}

export function ModelsPage() {
  const shell = useShell();
  const [status, setStatus] = useState<LocalServerStatus | null>(null);
  const [serverDialog, setServerDialog] = useState(false);
  const [mlxTarget, setMlxTarget] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    const answer = await client.getOpenaiLocalServerStatus();
    if (answer.success) setStatus(localServerStatus(answer.data));
  }, []);
  usePolling(refresh, STATUS_POLL_MS);
  // The library may have changed while another page was shown (a download
  // ended, `vesm model download` added a copy): read it again on entry.
  const { scanLocalModels } = shell;
  useEffect(() => {
    void scanLocalModels({ quiet: true });
  }, [scanLocalModels]);

  const mlxModel = useMemo(() => (mlxTarget ? findLocalModel(mlxTarget, shell.localModels, true) : null), [mlxTarget, shell.localModels]);

  return (
    <div className="models-page">
      <ApiBar status={status} refresh={refresh} onSettings={() => setServerDialog(true)} />
      <LoadedModels status={status} onSettings={setMlxTarget} />
      <LocalLibrary onSettings={setMlxTarget} />
      <ServerSettingsDialog open={serverDialog} status={status} onChanged={refresh} onClose={() => setServerDialog(false)} />
      <MlxSettingsDialog modelId={mlxTarget} model={mlxModel} onClose={() => setMlxTarget(null)} />
    </div>
  );
}
