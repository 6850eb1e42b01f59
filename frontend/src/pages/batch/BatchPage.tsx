// The batch page: a queue of prompts sent together to the chat model, with
// each answer folded back into its request, and the running statistics.

import { type KeyboardEvent, useEffect, useState } from 'react';
import { ListPlus, Play, Plus, Trash2, X } from 'lucide-react';

import { client } from '../../api/client';
import { useShell } from '../../app/ShellContext';
import { errorText } from '../../api/envelope';
import type { BatchStats } from '../../api/records';
import { useI18n } from '../../i18n';
import { Button, Card, Field, PageHeading, Spinner } from '../../ui/components';
import { toast } from '../../ui/toast';
import {
  type BatchAnswerItem,
  type BatchRequest,
  DEFAULT_MAX_TOKENS,
  DEFAULT_TEMPERATURE,
  SAMPLE_PROMPT_KEYS,
  applyBatchAnswer,
  clampMaxTokens,
  clampTemperature,
  newRequest,
  runRefusal,
  runSummary,
  sampleRequests,
  startRun,
  statsFigures,
} from './requests';
import { useMountedRef } from '../mounted';
import '../tools.css';

export function BatchView({ chatModelId }: { chatModelId: string | null }) {
  const { t } = useI18n();
  const [stats, setStats] = useState<BatchStats | null>(null);
  const [queue, setQueue] = useState<BatchRequest[]>([]);
  const [prompt, setPrompt] = useState('');
  const [maxTokens, setMaxTokens] = useState(DEFAULT_MAX_TOKENS);
  const [temperature, setTemperature] = useState(DEFAULT_TEMPERATURE);
  const [running, setRunning] = useState(false);
  const alive = useMountedRef();
  useEffect(() => {
    void client.getBatchStats().then((answer) => {
      if (!alive.current) return;
      if (answer.success && answer.data) setStats(answer.data);
      else toast.error(errorText(answer.error));
    });
  }, [alive]);

  const settings = { maxTokens, temperature, modelId: chatModelId ?? '' };

  const add = () => {
    const request = newRequest(prompt, settings, Date.now());
    if ('refusal' in request) {
      toast.error(t(request.refusal));
      return;
    }
    setQueue((q) => [...q, request]);
    setPrompt('');
  };

  const onPromptKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && e.ctrlKey) {
      e.preventDefault();
      add();
    }
  };

  const loadSamples = () => {
    const samples = SAMPLE_PROMPT_KEYS.map((key) => t(key));
    setQueue((q) => [...q, ...sampleRequests(samples, settings, Date.now())]);
  };

  const run = async () => {
    const refusal = runRefusal(queue, chatModelId);
    if (refusal) {
      toast.error(t(refusal));
      return;
    }
    const { queue: sent, payload } = startRun(queue);
    setQueue(sent);
    setRunning(true);
    const answer = await client.batchCompletions({ requests: payload });
    if (!alive.current) return;
    setRunning(false);
    if (!answer.success || !answer.data) {
      toast.error(errorText(answer.error) || t('batch.failed'));
      return;
    }
    const items = answer.data.responses as BatchAnswerItem[];
    setQueue((q) => applyBatchAnswer(q, items));
    setStats(answer.data.stats);
    const summary = runSummary(items, payload.length);
    toast.success(t(summary.key, summary.params));
  };

  const figures = statsFigures(stats ?? {});

  return (
    <div className="tool-page batch-page">
      <PageHeading>{t('batch.heading')}</PageHeading>
      <div className="stat-grid batch-stats" data-testid="batch-stats">
        {(
          [
            ['batch.statTotal', figures.total, ''],
            ['batch.statOk', figures.ok, ''],
            ['batch.statFailed', figures.failed, ''],
            ['batch.statLatency', figures.latencyMs, ' ms'],
            ['batch.statThroughput', figures.tokensPerSec, ' tokens/s'],
          ] as const
        ).map(([key, value, unit]) => (
          <section key={key} className="card stat-card">
            <span className="stat-title">{t(key)}</span>
            <span className="stat-value" data-testid={key}>
              {value}
              {unit && <span className="stat-unit">{unit}</span>}
            </span>
          </section>
        ))}
      </div>

      <Card title={t('batch.addTitle')}>
        {!chatModelId && <p className="note">{t('batch.noModelNote')}</p>}
        <Field label={t('batch.prompt')} hint={t('batch.ctrlEnter')}>
          <textarea rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} onKeyDown={onPromptKey} data-testid="batch-prompt" />
        </Field>
        <div className="row-form">
          <Field label={t('batch.maxTokens')}>
            <input
              type="number"
              min={1}
              max={4096}
              value={maxTokens}
              onChange={(e) => setMaxTokens(clampMaxTokens(e.target.valueAsNumber))}
            />
          </Field>
          <Field label={t('batch.temperature', { value: temperature.toFixed(1) })}>
            <input
              type="range"
              min={0}
              max={2}
              step={0.1}
              value={temperature}
              onChange={(e) => setTemperature(clampTemperature(e.target.valueAsNumber))}
            />
          </Field>
          <Button onClick={add} data-testid="batch-add">
            <Plus size={14} /> {t('batch.add')}
          </Button>
          <Button onClick={loadSamples} data-testid="batch-samples">
            <ListPlus size={14} /> {t('batch.loadSamples')}
          </Button>
        </div>
      </Card>

      <Card
        title={t('batch.queueTitle', { n: queue.length })}
        actions={
          <>
            <Button variant="ghost" onClick={() => setQueue([])} disabled={running || queue.length === 0}>
              <Trash2 size={14} /> {t('batch.clearAll')}
            </Button>
            <Button variant="primary" onClick={run} disabled={running} data-testid="batch-run">
              {running ? <Spinner size={14} /> : <Play size={14} />} {t('batch.run')}
            </Button>
          </>
        }
      >
        {queue.length === 0 && <p className="note">{t('batch.emptyQueue')}</p>}
        <ul className="stack-list batch-queue">
          {queue.map((request) => (
            <li key={request.id} className="batch-item" data-testid="batch-item" data-status={request.status}>
              <div className="batch-item-head">
                <span className={`status-tag ${request.status}`}>{t(`batch.status.${request.status}`)}</span>
                <span className="note">
                  max_tokens={request.max_tokens} · temperature={request.temperature.toFixed(1)} · {request.model_id || '—'}
                </span>
                <span className="spacer" />
                <Button
                  variant="ghost"
                  aria-label={t('batch.remove')}
                  disabled={running}
                  onClick={() => setQueue((q) => q.filter((r) => r.id !== request.id))}
                >
                  <X size={14} />
                </Button>
              </div>
              <p className="batch-prompt">{request.prompt}</p>
              {request.response !== undefined && request.response !== '' && <p className="batch-response">{request.response}</p>}
              {request.error && <p className="inline-error">{request.error}</p>}
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}

export function BatchPage() {
  const { selectedChatModel } = useShell();
  return <BatchView chatModelId={selectedChatModel} />;
}
