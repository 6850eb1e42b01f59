// Discover and download: the running download tasks, Hub search with quick
// queries and the trending list, the results and a repository's detail.

import { coreText } from '../../api/coreText';
import { useCallback, useEffect, useRef, useState } from 'react';
import { Dialog } from 'radix-ui';
import { AlertTriangle, Check, Download, ExternalLink, Flame, Pause, Play, Search, Trash2, X } from 'lucide-react';

import { client } from '../../api/client';
import { errorText } from '../../api/envelope';
import { formatBytes, formatSpeed } from '../../api/format';
import { isRecord } from '../../api/json';
import type { DownloadTask } from '../../api/records';
import { invoke } from '../../bridge';
import { useI18n } from '../../i18n';
import { preferredMirrorForRequests } from '../../settings/document';
import { Button, Card, ProgressBar, Spinner } from '../../ui/components';
import { toast } from '../../ui/toast';
import { useShell } from '../../app/ShellContext';
import { gbText, memoryWarning } from './memory';
import {
  FIRST_QUERY,
  type HubRepo,
  QUICK_QUERIES,
  type SearchLanguage,
  dateText,
  downloadRequest,
  firstSearchFallsBack,
  hubRepos,
  mirrorSiteUrl,
  repositoryPageUrl,
  searchArgs,
  shortCount,
  tagPreview,
} from './search';
import { anyRunning, resultAction, taskControls } from './tasks';
import { usePolling } from '../../ui/usePolling';
import { isFinishedDownload } from '../../api/predicates';
import './discover.css';

const SETTINGS_SAVED_EVENT = 'norvix-settings-saved';
// While a task downloads, its row is read this often (the shell's own
// reading is every 5 s).
const RUNNING_POLL_MS = 1000;

// What the result list shows: a search's answer or the trending list.
type Shown = { kind: 'search'; query: string } | { kind: 'trending' };
const SUPERSEDED = Symbol('superseded');

function TaskRow({ task }: { task: DownloadTask }) {
  const { t, locale } = useI18n();
  const shell = useShell();
  const controls = taskControls(task);
  return (
    <li className="dl-task" data-testid="download-task" data-status={task.status} data-downloaded={task.downloaded_bytes}>
      <div className="dl-task-head">
        <span className="dl-task-name">{task.model_id}</span>
        <span className="dl-task-status">{t(`hf.status.${task.status}`)}</span>
        <div className="dl-task-actions">
          {controls.pause && (
            <Button onClick={() => void shell.pauseDownload(task.id)}>
              <Pause size={14} /> {t('hf.task.pause')}
            </Button>
          )}
          {controls.resume && (
            <Button variant="primary" onClick={() => void shell.resumeDownload(task.id)}>
              <Play size={14} /> {t(controls.resume)}
            </Button>
          )}
          {task.status !== 'Completed' && (
            <Button variant="danger" onClick={() => void shell.forceCancelDownload(task.id)}>
              <X size={14} /> {t('hf.task.forceCancel')}
            </Button>
          )}
        </div>
      </div>
      <ProgressBar percent={controls.bar} tone={task.status === 'Failed' ? 'danger' : 'accent'} />
      <div className="dl-task-figures">
        {/* A total of 0 is not known yet (a size the Hub did not give): no share of it is shown. */}
        <span data-testid="task-bytes">
          {formatBytes(task.downloaded_bytes)} / {task.total_bytes > 0 ? formatBytes(task.total_bytes) : '—'}
        </span>
        {task.total_bytes > 0 && <span data-testid="task-percent">{controls.bar}%</span>}
        {task.status === 'Downloading' && <span>{formatSpeed(task.speed_bps)}</span>}
      </div>
      {task.status === 'Failed' && task.error && <p className="dl-task-error">{coreText(task.error, locale)}</p>}
      {task.status === 'Pending' && <p className="dl-task-hint">{t('hf.task.pendingHint')}</p>}
    </li>
  );
}

// The download button of a result, or what its repository's task shows
// instead. `onStarted` runs once a download runs for the repository.
function RepoButton({ repo, onStarted }: { repo: HubRepo; onStarted?: () => void }) {
  const { t } = useI18n();
  const shell = useShell();
  const action = resultAction(repo.id, shell.downloadTasks, shell.localModels);
  if (action.kind === 'running') {
    const { bar } = taskControls(action.task);
    return (
      <div className="hf-result-progress" data-testid="result-progress" onClick={(e) => e.stopPropagation()}>
        <ProgressBar percent={bar} />
        <span>
          {bar}% · {formatSpeed(action.task.speed_bps)}
        </span>
      </div>
    );
  }
  if (action.kind === 'resume') {
    return (
      <Button
        onClick={(e) => {
          e.stopPropagation();
          void shell.resumeDownload(action.task.id);
        }}
      >
        <Play size={14} /> {t('hf.continue')}
      </Button>
    );
  }
  const finished = action.kind === 'finished';
  return (
    <Button
      variant={finished ? 'secondary' : 'primary'}
      onClick={(e) => {
        e.stopPropagation();
        void shell.requestDownload(downloadRequest(repo.id)).then((running) => {
          if (running) onStarted?.();
        });
      }}
    >
      {finished ? <Check size={14} /> : <Download size={14} />} {t(finished ? 'hf.downloaded' : 'hf.download')}
    </Button>
  );
}

function MemoryMark({ repo }: { repo: HubRepo }) {
  const { t } = useI18n();
  const warning = memoryWarning(repo.memoryCheck);
  if (!warning) return null;
  const text = t(warning.key, warning.params);
  return (
    <span className="hf-mem-warn" title={text} data-testid="memory-warning">
      <AlertTriangle size={14} /> {text}
    </span>
  );
}

// The Hub gives no description of its own (the core's `description` is a
// line it composes in English from the pipeline tag and the tags): the page
// says the task in the UI's language, and shows the tags as tags.
function pipelineText(repo: HubRepo, t: (key: string, params?: Record<string, string>) => string): string {
  return repo.pipelineTag ? t('hf.pipeline', { tag: repo.pipelineTag }) : t('hf.pipelineUnknown');
}

function ResultCard({ repo, onOpen }: { repo: HubRepo; onOpen: () => void }) {
  const { t } = useI18n();
  const tags = tagPreview(repo.tags);
  return (
    <li
      className="hf-result"
      data-testid="hub-result"
      data-repo={repo.id}
      role="button"
      tabIndex={0}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onOpen();
      }}
    >
      <div className="hf-result-head">
        <span className="hf-result-id">{repo.id}</span>
        {repo.isPrivate && <span className="hf-badge">{t('hf.private')}</span>}
        <MemoryMark repo={repo} />
        <div className="hf-result-action">
          <RepoButton repo={repo} />
        </div>
      </div>
      <div className="hf-tags">
        {tags.shown.map((tag) => (
          <span key={tag} className="hf-tag">
            {tag}
          </span>
        ))}
        {tags.more > 0 && <span className="hf-tag">+{tags.more}</span>}
      </div>
      <div className="hf-result-meta">
        <span>{t('hf.downloads', { n: shortCount(repo.downloads) })}</span>
        <span>{t(repo.likes === 1 ? 'hf.likes.one' : 'hf.likes', { n: shortCount(repo.likes) })}</span>
        <span>{pipelineText(repo, t)}</span>
        <span>{t('hf.updated', { date: dateText(repo.lastModified) })}</span>
      </div>
    </li>
  );
}

function RepoDetail({ repo, onClose }: { repo: HubRepo | null; onClose: () => void }) {
  const { t } = useI18n();
  const pageUrl = repo ? repositoryPageUrl(mirrorSiteUrl(preferredMirrorForRequests()), repo.id) : '';
  const openPage = async () => {
    try {
      await invoke('plugin:shell|open', { path: pageUrl });
    } catch (reason) {
      toast.error(t('hf.openFailed'), errorText(reason));
    }
  };
  return (
    <Dialog.Root open={repo !== null} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog hf-detail" data-testid="hub-detail">
          <Dialog.Title className="dialog-title">{repo?.id}</Dialog.Title>
          <Dialog.Description className="dialog-message">{repo ? pipelineText(repo, t) : ''}</Dialog.Description>
          {repo && (
            <>
              <dl className="hf-detail-facts">
                <dt>{t('hf.detail.author')}</dt>
                <dd>{repo.author || '—'}</dd>
                <dt>{t('hf.detail.downloads')}</dt>
                <dd>{shortCount(repo.downloads)}</dd>
                <dt>{t('hf.detail.likes')}</dt>
                <dd>{shortCount(repo.likes)}</dd>
                <dt>{t('hf.detail.tagCount')}</dt>
                <dd>{repo.tags.length}</dd>
                <dt>{t('hf.detail.created')}</dt>
                <dd>{dateText(repo.createdAt)}</dd>
              </dl>
              <div className="hf-tags">
                {repo.tags.map((tag) => (
                  <span key={tag} className="hf-tag">
                    {tag}
                  </span>
                ))}
              </div>
              <div className="dialog-actions">
                <Button variant="ghost" onClick={() => void openPage()} title={pageUrl}>
                  <ExternalLink size={14} /> {t('hf.detail.openPage')}
                </Button>
                <RepoButton repo={repo} onStarted={onClose} />
                <Button onClick={onClose}>{t('hf.detail.close')}</Button>
              </div>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function DiscoverPage() {
  const { t } = useI18n();
  const shell = useShell();
  const [availableMb, setAvailableMb] = useState<number | null>(null);
  const [query, setQuery] = useState('');
  const [language, setLanguage] = useState<SearchLanguage>(null);
  const [results, setResults] = useState<HubRepo[]>([]);
  const [shown, setShown] = useState<Shown | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [detail, setDetail] = useState<HubRepo | null>(null);
  const shownRef = useRef<Shown | null>(null);
  const languageRef = useRef<SearchLanguage>(null);
  languageRef.current = language;
  // Only the newest load may write the results.
  const generation = useRef(0);

  const showList = useCallback((next: Shown, repos: HubRepo[], note: string | null) => {
    shownRef.current = next;
    setShown(next);
    setResults(repos);
    setMessage(note);
  }, []);

  const loadTrending = useCallback(async () => {
    const mine = ++generation.current;
    setBusy(true);
    try {
      const answer = await client.getTrendingHfModels({ preferredMirror: preferredMirrorForRequests() });
      if (mine !== generation.current) return;
      if (answer.success) {
        showList({ kind: 'trending' }, hubRepos(answer.data), null);
      } else {
        toast.error(t('hf.trendingFailed'), answer.error);
      }
    } finally {
      if (mine === generation.current) setBusy(false);
    }
  }, [showList, t]);

  // Answers the command's envelope so the first search can fall back, or
  // SUPERSEDED when a newer load took the list meanwhile (nothing to fall back from).
  const runSearch = useCallback(
    async (text: string) => {
      const args = searchArgs(text, { language: languageRef.current });
      if (!args) return null;
      const mine = ++generation.current;
      setBusy(true);
      try {
        const answer = await client.searchHfModels({ ...args, preferredMirror: preferredMirrorForRequests() });
        if (mine !== generation.current) return SUPERSEDED;
        if (answer.success) {
          const repos = hubRepos(answer.data);
          showList({ kind: 'search', query: args.query }, repos, repos.length === 0 ? t('hf.noResults') : null);
        } else {
          toast.error(t('hf.searchFailed'), answer.error);
        }
        return answer;
      } catch (reason) {
        toast.error(t('hf.searchError'), errorText(reason));
        return null;
      } finally {
        if (mine === generation.current) setBusy(false);
      }
    },
    [showList, t],
  );

  const search = (text: string) => {
    setQuery(text);
    void runSearch(text);
  };

  useEffect(() => {
    void client.getSystemStatus().then((answer) => {
      const mb = answer.success && isRecord(answer.data) ? answer.data.memory_available_mb : null;
      setAvailableMb(typeof mb === 'number' && Number.isFinite(mb) ? mb : null);
    });
    setQuery(FIRST_QUERY);
    void runSearch(FIRST_QUERY).then((answer) => {
      if (answer === SUPERSEDED) return;
      if (answer === null || firstSearchFallsBack(answer)) void loadTrending();
    });
  }, [runSearch, loadTrending]);

  useEffect(() => {
    const reload = () => {
      const current = shownRef.current;
      if (current?.kind === 'search') void runSearch(current.query);
      else void loadTrending();
    };
    window.addEventListener(SETTINGS_SAVED_EVENT, reload);
    return () => window.removeEventListener(SETTINGS_SAVED_EVENT, reload);
  }, [runSearch, loadTrending]);

  const tasks = shell.downloadTasks;
  usePolling(shell.refreshTasks, RUNNING_POLL_MS, { enabled: anyRunning(tasks), immediate: false });
  const finishedCount = tasks.filter(isFinishedDownload).length;
  return (
    <div className="discover">
      {tasks.length > 0 && (
        <Card
          title={t('hf.tasks.title')}
          actions={
            finishedCount > 0 && (
              <Button variant="ghost" onClick={() => void shell.clearFinishedDownloads()} data-testid="clear-finished">
                <Trash2 size={14} /> {t('hf.tasks.clearFinished')}
              </Button>
            )
          }
        >
          <ul className="stack-list dl-tasks">
            {tasks.map((task) => (
              <TaskRow key={task.id} task={task} />
            ))}
          </ul>
        </Card>
      )}

      <Card title={t('hf.search.title')}>
        {availableMb !== null && availableMb > 0 && (
          <p className="hf-memory-banner">{t('hf.memoryBanner', { gb: gbText(availableMb) })}</p>
        )}
        <form
          className="hf-search"
          onSubmit={(e) => {
            e.preventDefault();
            void runSearch(query);
          }}
        >
          <input
            className="hf-search-input"
            value={query}
            placeholder={t('hf.search.placeholder')}
            aria-label={t('hf.search.placeholder')}
            onChange={(e) => setQuery(e.target.value)}
          />
          <select
            className="hf-language"
            aria-label={t('hf.search.language')}
            value={language ?? ''}
            onChange={(e) => setLanguage((e.target.value || null) as SearchLanguage)}
          >
            <option value="">{t('hf.search.languageAny')}</option>
            <option value="zh">{t('hf.search.languageZh')}</option>
            <option value="en">{t('hf.search.languageEn')}</option>
            <option value="multilingual">{t('hf.search.languageMulti')}</option>
          </select>
          <Button type="submit" variant="primary" disabled={busy}>
            <Search size={14} /> {t('hf.search.submit')}
          </Button>
        </form>
        <div className="hf-quick">
          {QUICK_QUERIES.map((q) => (
            <Button key={q.query} variant="ghost" onClick={() => search(q.query)}>
              {q.label}
            </Button>
          ))}
          <Button variant="ghost" onClick={() => void loadTrending()}>
            <Flame size={14} /> {t('hf.trending')}
          </Button>
        </div>
      </Card>

      <Card
        title={shown?.kind === 'trending' ? t('hf.results.trending') : t('hf.results.title')}
        actions={busy ? <Spinner label={t('hf.results.loading')} /> : undefined}
      >
        {message && <p className="page-empty">{message}</p>}
        <ul
          className="stack-list hf-results"
          data-testid="hub-results"
          data-query={shown?.kind === 'search' ? shown.query : ''}
          aria-busy={busy}
        >
          {results.map((repo) => (
            <ResultCard key={repo.id} repo={repo} onOpen={() => setDetail(repo)} />
          ))}
        </ul>
      </Card>

      <RepoDetail repo={detail} onClose={() => setDetail(null)} />
    </div>
  );
}
