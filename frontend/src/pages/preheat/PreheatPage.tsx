// The preheat page: warms the chat model up (KV cache, warm-up tokens and the
// Metal reserve) with a chosen strategy and shows its status.

import { useCallback, useEffect, useState } from 'react';
import { Flame } from 'lucide-react';

import { client } from '../../api/client';
import { useShell } from '../../app/ShellContext';
import { errorText } from '../../api/envelope';
import { isRecord } from '../../api/json';
import { useI18n } from '../../i18n';
import { Button, Card, ProgressBar, Spinner } from '../../ui/components';
import { toast } from '../../ui/toast';
import { usePolling } from '../../ui/usePolling';
import {
  DEFAULT_STRATEGY,
  type PreheatStatus,
  STRATEGIES,
  type Strategy,
  effectivePoolText,
  poolPercent,
  preheatErrorText,
  preheatNotice,
  preheatRefusal,
  reserveLine,
  selectedStrategy,
  statusKey,
} from './preheat';
import { useMountedRef } from '../mounted';
import '../tools.css';

type Status = PreheatStatus & Record<string, unknown>;

const RUNNING_POLL_MS = 1000;

export function PreheatView({ chatModelId }: { chatModelId: string | null }) {
  const { t } = useI18n();
  const [pool, setPool] = useState<number | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [strategy, setStrategy] = useState<Strategy>(DEFAULT_STRATEGY);
  const [running, setRunning] = useState(false);
  const alive = useMountedRef();

  useEffect(() => {
    void client.getMlxMetalMemoryPoolFraction().then((answer) => {
      if (!alive.current) return;
      if (answer.success) setPool(poolPercent(answer.data));
      else toast.error(errorText(answer.error));
    });
  }, []);

  // Only the first read of a model reports a failure; the reads during a run stay quiet.
  const readStatus = useCallback(async (report = false) => {
    if (!chatModelId) return;
    const answer = await client.getPreheatStatus({ modelId: chatModelId });
    if (!alive.current) return;
    if (!answer.success || !isRecord(answer.data)) {
      if (report) toast.error(errorText(answer.error) || t('preheat.statusFailed'));
      return;
    }
    const next = answer.data as Status;
    setStatus(next);
    setStrategy((current) => selectedStrategy(next, current));
  }, [chatModelId, t]);

  useEffect(() => {
    setStatus(null);
    void readStatus(true);
  }, [readStatus]);

  // The progress while a preheat runs.
  usePolling(() => readStatus(), RUNNING_POLL_MS, { enabled: running, immediate: false });

  const start = async () => {
    const refusal = preheatRefusal(chatModelId);
    if (refusal || !chatModelId) {
      toast.error(t(refusal ?? 'preheat.needModel'));
      return;
    }
    setRunning(true);
    const answer = await client.preheatModel({ modelId: chatModelId, strategy });
    if (!alive.current) return;
    setRunning(false);
    await readStatus();
    // Read again at each render: the toast follows a change of language.
    const failure = answer.success ? '' : errorText(answer.error);
    const notice = () => preheatNotice(answer.success, failure, chatModelId, t);
    const first = notice();
    toast[first.kind](() => notice().title, first.message === undefined ? undefined : () => notice().message ?? '');
  };

  const reserve = status ? reserveLine(status) : null;
  const effective = status ? effectivePoolText(status.metal_pool_fraction) : null;
  const progress = typeof status?.progress === 'number' ? status.progress : null;
  const lastError = typeof status?.last_error === 'string' && status.last_error !== '' ? preheatErrorText(status.last_error, t) : null;

  return (
    <div className="tool-page preheat-page">
      {pool !== null && <p className="note">{t('preheat.poolNote', { pct: pool })}</p>}
      {!chatModelId ? (
        <Card>
          <p className="page-empty" data-testid="preheat-no-model">
            {t('preheat.loadModelFirst')}
          </p>
        </Card>
      ) : (
        <>
          <Card title={t('preheat.settings')}>
            <p className="note">
              {t('preheat.model')}: <code>{chatModelId}</code>
            </p>
            <div className="strategy-list" role="radiogroup" aria-label={t('preheat.strategy')}>
              {STRATEGIES.map((s) => (
                <label key={s} className="strategy-option">
                  <input type="radio" name="preheat-strategy" value={s} checked={strategy === s} onChange={() => setStrategy(s)} />
                  <span>{t(`preheat.strategy.${s}`)}</span>
                </label>
              ))}
            </div>
            <div className="toolbar">
              <Button variant="primary" onClick={start} disabled={running || !chatModelId} data-testid="preheat-start">
                {running ? <Spinner size={14} /> : <Flame size={14} />} {t('preheat.start')}
              </Button>
            </div>
          </Card>
          <Card title={t('preheat.statusTitle')}>
            <dl className="facts" data-testid="preheat-status">
              <dt>{t('preheat.statusLabel')}</dt>
              <dd data-testid="preheat-status-text">{t(statusKey(status?.status))}</dd>
              <dt>{t('preheat.kvCache')}</dt>
              <dd>{status?.kv_cache_loaded === true ? t('preheat.loaded') : t('preheat.notLoaded')}</dd>
              <dt>{t('preheat.warmupTokens')}</dt>
              <dd>{typeof status?.warmup_tokens === 'number' ? status.warmup_tokens : 0}</dd>
              <dt>{t('preheat.activeStrategy')}</dt>
              <dd>{status?.strategy ? t(`preheat.strategy.${status.strategy}`) : '—'}</dd>
              <dt>{t('preheat.effectivePool')}</dt>
              <dd>{effective ?? '—'}</dd>
              {reserve && (
                <>
                  <dt>{t(reserve.label)}</dt>
                  <dd>
                    {t(reserve.key, reserve.params)}
                    {reserve.error && ` (${reserve.error})`}
                  </dd>
                </>
              )}
              {lastError && (
                <>
                  <dt>{t('preheat.lastError')}</dt>
                  <dd className="inline-error">{lastError}</dd>
                </>
              )}
            </dl>
            {status?.status === 'preheating' && progress !== null && <ProgressBar percent={progress} />}
          </Card>
        </>
      )}
    </div>
  );
}

export function PreheatPage() {
  const { selectedChatModel } = useShell();
  return <PreheatView chatModelId={selectedChatModel} />;
}
