// The overview: six reads every 2.5 s (and on "刷新") feed the figures, the
// engine, the runtime, the in-flight turns, the downloads, the machine and
// the cache card. A read that fails blanks its own card only.

import { RefreshCw } from 'lucide-react';
import { type ReactNode, useCallback, useState } from 'react';

import { client } from '../../api/client';
import { errorText } from '../../api/envelope';
import type { CacheStats } from '../../api/records';
import type { PageId } from '../../app/nav';
import { navLabelKey } from '../../app/nav';
import { useShell } from '../../app/ShellContext';
import { useI18n } from '../../i18n';
import { Button, Card, PageHeading } from '../../ui/components';
import { usePolling } from '../../ui/usePolling';
import { openPage } from '../models/openPage';
import {
  type MachineStatus,
  type ShownText,
  cacheBytes,
  cacheBytesText,
  chatModelLabel,
  chatModelNotLoaded,
  engineList,
  totalsText,
  unfinishedDownloads,
  uptimeParts,
  machineFigures,
  stackVersionsText,
  type StackVersions,
  versionText,
} from './figures';
import './overview.css';

export const OVERVIEW_POLL_MS = 2500;

const SHORTCUTS: PageId[] = ['models', 'discover', 'chat', 'monitoring', 'usage', 'apikeys', 'remote', 'settings'];

type SystemStatus = MachineStatus & {
  cpu_logical_cores?: number;
  hostname?: string;
  app_version?: string;
  uptime_seconds?: number;
};
type RuntimeInfo = {
  mlxScriptFound?: boolean;
  modelPathConfigured?: boolean;
  pythonHint?: string;
  mlxLmImportOk?: boolean;
  likelyMock?: boolean;
  stackVersions?: StackVersions;
};
type ActiveTurn = { id: string; model_id: string; user_message_preview?: string };
type Usage = { active_turns?: ActiveTurn[]; totals?: { total_requests?: number; total_errors?: number } };
type ServerStatus = { running?: boolean; serverUrl?: string };

// One card's read: its data, or the failure that blanks it.
type Read<T> = { data: T } | { error: string } | null;

interface Reads {
  system: Read<SystemStatus>;
  runtime: Read<RuntimeInfo>;
  usage: Read<Usage>;
  cache: Read<CacheStats>;
  loaded: Read<string[]>;
  server: Read<ServerStatus>;
}

const NO_READS: Reads = { system: null, runtime: null, usage: null, cache: null, loaded: null, server: null };

function settle<T>(answer: { success: boolean; data?: unknown; error?: string }): Read<T> {
  return answer.success ? { data: answer.data as T } : { error: errorText(answer.error) };
}

const dataOf = <T,>(read: Read<T>): T | null => (read && 'data' in read ? read.data : null);

export function OverviewPage() {
  const { t } = useI18n();
  const { localModels, selectedChatModel, downloadTasks } = useShell();
  const [reads, setReads] = useState<Reads>(NO_READS);
  const shown = (text: ShownText) => ('text' in text ? text.text : t(text.key, text.params));

  const readAll = useCallback(async () => {
    const [system, runtime, usage, cache, loaded, server] = await Promise.all([
      client.getSystemStatus(),
      client.getInferenceRuntimeInfo(),
      client.getUsageAnalytics(),
      client.getCacheStats(),
      client.getLoadedModelIds(),
      client.getOpenaiLocalServerStatus(),
    ]);
    setReads({
      system: settle(system),
      runtime: settle(runtime),
      usage: settle(usage),
      cache: settle(cache),
      loaded: settle(loaded),
      server: settle(server),
    });
  }, []);
  usePolling(readAll, OVERVIEW_POLL_MS);

  const system = dataOf(reads.system);
  const runtime = dataOf(reads.runtime);
  const usage = dataOf(reads.usage);
  const cache = dataOf(reads.cache);
  const loaded = dataOf(reads.loaded);
  const server = dataOf(reads.server);
  const downloads = unfinishedDownloads(downloadTasks);
  const engine = loaded ? engineList(loaded, localModels) : null;
  const notLoaded = loaded ? chatModelNotLoaded(selectedChatModel, loaded, localModels) : null;
  const uptime = system ? uptimeParts(system.uptime_seconds ?? 0) : null;
  const machine = system ? machineFigures(system) : null;
  const usageError = reads.usage && 'error' in reads.usage ? reads.usage.error : null;
  const yesNo = (value: boolean | undefined) => t(value ? 'overview.yes' : 'overview.no');

  return (
    <div className="overview" data-testid="overview-page">
      <PageHeading
        actions={
          <Button onClick={() => void readAll()} data-testid="overview-refresh">
            <RefreshCw width={15} height={15} />
            {t('overview.refresh')}
          </Button>
        }
      >
        {t('overview.heading')}
      </PageHeading>

      <div className="overview-figures">
        <Figure label={t('overview.figure.loaded')} value={loaded ? String(loaded.length) : '—'} testId="figure-loaded" />
        <Figure label={t('overview.figure.chatModel')} value={shown(chatModelLabel(selectedChatModel, localModels))} testId="figure-chat-model" />
        <Figure label={t('overview.figure.turns')} value={usage ? String(usage.active_turns?.length ?? 0) : '—'} testId="figure-turns" />
        <Figure label={t('overview.figure.downloads')} value={String(downloads.count)} testId="figure-downloads" />
      </div>

      <div className="overview-grid">
        <Card title={t('overview.engine.title')}>
          <div data-testid="overview-engine">
            {engine === null ? (
              <Blank />
            ) : Array.isArray(engine) ? (
              <ul className="overview-list">
                {engine.map((row) => (
                  <li key={row.id}>
                    <span className="overview-strong">{row.name}</span>
                    {row.name !== row.id && <span className="overview-muted"> {row.id}</span>}
                  </li>
                ))}
              </ul>
            ) : (
              <p className="overview-muted">{shown(engine)}</p>
            )}
            {notLoaded && <p className="overview-warning">{shown(notLoaded)}</p>}
          </div>
        </Card>

        <Card title={t('overview.runtime.title')}>
          {runtime ? (
            <dl className="overview-pairs" data-testid="overview-runtime">
              <Pair label={t('overview.runtime.script')} value={yesNo(runtime.mlxScriptFound)} />
              <Pair
                label={t('overview.runtime.modelPath')}
                value={t(runtime.modelPathConfigured ? 'overview.runtime.modelPathSet' : 'overview.runtime.modelPathUnset')}
              />
              <Pair label={t('overview.runtime.python')} value={runtime.pythonHint || '—'} />
              <Pair label={t('overview.runtime.mlxLm')} value={yesNo(runtime.mlxLmImportOk)} />
              <Pair
                label={t('overview.runtime.versions')}
                value={
                  <span data-testid="overview-versions">
                    {stackVersionsText(runtime.stackVersions)
                      .split(' · ')
                      .map((piece, i) => (
                        <span key={piece}>
                          {i > 0 && ' · '}
                          <span className="overview-version">{piece}</span>
                        </span>
                      ))}
                  </span>
                }
              />
            </dl>
          ) : (
            <Blank />
          )}
          {runtime?.likelyMock && <p className="overview-warning">{t('overview.runtime.mock')}</p>}
          {server ? (
            <p data-testid="overview-server">
              {t(server.running ? 'overview.server.running' : 'overview.server.stopped')}
              {server.running && server.serverUrl && <code className="overview-code"> {server.serverUrl}</code>}
            </p>
          ) : (
            <Blank />
          )}
        </Card>

        <Card title={t('overview.turns.title')}>
          {usage ? (
            <div data-testid="overview-turns">
              {(usage.active_turns ?? []).length === 0 ? (
                <p className="overview-muted">{t('overview.turns.none')}</p>
              ) : (
                <ul className="overview-list">
                  {(usage.active_turns ?? []).map((turn) => (
                    <li key={turn.id}>
                      <span className="overview-strong">{turn.model_id}</span>
                      <span className="overview-muted"> {turn.user_message_preview}</span>
                    </li>
                  ))}
                </ul>
              )}
              <p className="overview-muted">{shown(totalsText(usage.totals))}</p>
            </div>
          ) : (
            <p className="overview-muted" data-testid="overview-turns">
              {usageError ?? t('overview.turns.unavailable')}
            </p>
          )}
        </Card>

        <Card title={t('overview.downloads.title')}>
          {downloads.shown.length === 0 ? (
            <p className="overview-muted">{t('overview.downloads.none')}</p>
          ) : (
            <ul className="overview-list">
              {downloads.shown.map((task) => (
                <li key={task.id}>
                  <span className="overview-strong">{task.name}</span>
                  <span className="overview-muted"> {t(`hf.status.${task.status}`)}</span>
                </li>
              ))}
            </ul>
          )}
        </Card>

        <Card title={t('overview.machine.title')}>
          {system && machine ? (
            <dl className="overview-pairs" data-testid="overview-machine">
              <Pair label={t('overview.machine.cpu')} value={`${machine.cpuPercent}%`} />
              <Pair label={t('overview.machine.cores')} value={String(system.cpu_logical_cores ?? '—')} />
              <Pair label={t('overview.machine.memory')} value={`${machine.memoryPercent}% · ${machine.memoryUsed}`} />
              <Pair label={t('overview.machine.version')} value={versionText(system.app_version)} />
              <Pair label={t('overview.machine.host')} value={system.hostname || '—'} />
              <Pair label={t('overview.machine.uptime')} value={uptime ? uptime.map(shown).join(' ') : '—'} />
            </dl>
          ) : (
            <Blank />
          )}
        </Card>

        <Card title={t('overview.cache.title')}>
          {cache ? (
            <p className="overview-big" data-testid="overview-cache">
              {cacheBytesText(cacheBytes(cache))}
            </p>
          ) : (
            <Blank />
          )}
          <p className="overview-muted">{t('overview.cache.note')}</p>
        </Card>
      </div>

      <Card title={t('overview.shortcuts.title')}>
        <div className="overview-shortcuts">
          {SHORTCUTS.map((id) => (
            <Button key={id} onClick={() => openPage(id)}>
              {t(navLabelKey(id))}
            </Button>
          ))}
        </div>
      </Card>
    </div>
  );
}

function Figure({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <div className="overview-figure">
      <div className="overview-muted">{label}</div>
      <div className="overview-figure-value" data-testid={testId}>
        {value}
      </div>
    </div>
  );
}

function Pair({ label, value }: { label: string; value: ReactNode }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </>
  );
}

function Blank() {
  return <p className="overview-muted">—</p>;
}
