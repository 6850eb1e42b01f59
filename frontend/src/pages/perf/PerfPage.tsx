// The performance page: a chat load test against the real MLX worker or a
// simulated one, its report and charts, and the MLX CPU-thread auto-tune.

import { useState } from 'react';
import { Gauge, Play } from 'lucide-react';

import { client } from '../../api/client';
import { useShell } from '../../app/ShellContext';
import { errorText } from '../../api/envelope';
import { workerErrorText } from '../../api/workerErrors';
import { isRecord } from '../../api/json';
import { listen } from '../../bridge';
import { useI18n } from '../../i18n';
import { Figure } from '../cache/CacheLayerCards';
import { Button, Card, Field, ProgressBar, Spinner } from '../../ui/components';
import { toast } from '../../ui/toast';
import { type LoadSample, firstTokenSeries, latencyHistogram, latencySeries } from './chartData';
import { HistogramChart, LatencyChart, LineChart } from './charts/Charts';
import { concurrencyHint } from './concurrency';
import { DEFAULT_LOAD_FORM, DEFAULT_SIMULATED, type LoadForm, type SimulatedForm, autoTuneRefusal, buildLoadConfig, buildSimulated } from './config';
import { type LoadProgress, type Text, autoTuneProgressText, autoTuneResultTexts, autoTuneRunFigures, loadProgress, progressSample } from './progress';
import { completionRateText, latencyText, qpsText, reportBytesText } from './report';
import { useMountedRef } from '../mounted';
import '../tools.css';

type Mode = 'mlx' | 'simulated';
type Report = Record<string, unknown>;
type Sample = LoadSample & { inputBytes: number; outputBytes: number };

const CHART_BOX = { width: 360, height: 130, padding: 8 };

const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const optNum = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

function samplesOf(report: Report | null): Sample[] {
  if (!report || !Array.isArray(report.samples)) return [];
  return report.samples.filter(isRecord).map((s) => ({
    inputBytes: num(s.inputBytes),
    outputBytes: num(s.outputBytes),
    seq: num(s.seq),
    ok: s.ok === true,
    latencyMs: optNum(s.latencyMs),
    firstTokenMs: optNum(s.firstTokenMs),
  }));
}

// How many measured requests failed and succeeded, and the first failure's text.
export function loadOutcome(report: Report): { failed: number; succeeded: number; firstError: string | null } {
  const samples = Array.isArray(report.samples) ? report.samples.filter(isRecord) : [];
  const first = samples.find((s) => s.ok !== true && typeof s.error === 'string' && s.error !== '');
  return { failed: num(report.failedRequests), succeeded: num(report.successfulRequests), firstError: first ? String(first.error) : null };
}

// Listens to `event` while `body` runs; a missing bridge only loses the progress.
async function whileListening<T>(event: string, handler: (payload: unknown) => void, body: () => Promise<T>): Promise<T> {
  const unlisten = await listen(event, handler).catch(() => null);
  try {
    return await body();
  } finally {
    unlisten?.();
  }
}

function NumberField(props: { label: string; value: number; min: number; onChange: (value: number) => void }) {
  return (
    <Field label={props.label}>
      <input type="number" min={props.min} value={Number.isFinite(props.value) ? props.value : ''} onChange={(e) => props.onChange(e.target.valueAsNumber)} />
    </Field>
  );
}

function Check(props: { label: string; checked: boolean; onChange: (checked: boolean) => void; testId?: string }) {
  return (
    <label className="check">
      <input type="checkbox" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} data-testid={props.testId} />
      <span>{props.label}</span>
    </label>
  );
}

export function PerfView({ chatModelId, chatModelPath }: { chatModelId: string | null; chatModelPath: string | null }) {
  const { t, locale } = useI18n();
  const [mode, setMode] = useState<Mode>('mlx');
  const [form, setForm] = useState<LoadForm>(DEFAULT_LOAD_FORM);
  const [simulated, setSimulated] = useState<SimulatedForm>(DEFAULT_SIMULATED);
  const [loadRunning, setLoadRunning] = useState(false);
  const [progress, setProgress] = useState<LoadProgress | null>(null);
  const [liveSamples, setLiveSamples] = useState<LoadSample[]>([]);
  const [report, setReport] = useState<Report | null>(null);
  const [showTable, setShowTable] = useState(false);
  const [tuneRunning, setTuneRunning] = useState(false);
  const [persist, setPersist] = useState(true);
  // Kept as keys and figures, so a language switch also changes the texts shown.
  const [tuneProgress, setTuneProgress] = useState<Text | null>(null);
  const [tuneResult, setTuneResult] = useState<{ texts: Text[]; before: Report | null; after: Report } | null>(null);
  const figures = (text: Text) => t(text.key, text.params);
  const alive = useMountedRef();

  const set = <K extends keyof LoadForm>(key: K, value: LoadForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const setSim = <K extends keyof SimulatedForm>(key: K, value: number) => setSimulated((f) => ({ ...f, [key]: value }));
  const busy = loadRunning || tuneRunning;
  const config = buildLoadConfig(form, t('perf.defaultPrompt'), chatModelPath);

  const runLoad = async () => {
    setLoadRunning(true);
    setProgress(null);
    setLiveSamples([]);
    const onProgress = (payload: unknown) => {
      if (!alive.current || !isRecord(payload)) return;
      setProgress(loadProgress(payload));
      const sample = progressSample(payload);
      if (sample) setLiveSamples((list) => [...list, sample]);
    };
    const answer = await whileListening('perf-load-progress', onProgress, () =>
      mode === 'simulated'
        ? client.runPerfChatLoadSimulated({ config: { ...config }, simulated: { ...buildSimulated(simulated) } })
        : client.runPerfChatLoad({ config: { ...config } }),
    );
    if (!alive.current) return;
    setLoadRunning(false);
    if (answer.success && isRecord(answer.data)) {
      setReport(answer.data);
      const outcome = loadOutcome(answer.data);
      const firstError = outcome.firstError === null ? undefined : workerErrorText(outcome.firstError, t);
      if (outcome.failed === 0) toast.success(t('perf.loadDone'));
      else if (outcome.succeeded === 0) toast.error(t('perf.loadAllFailed', { n: outcome.failed }), firstError);
      else toast.warning(t('perf.loadSomeFailed', { failed: outcome.failed, total: outcome.failed + outcome.succeeded }), firstError);
    } else {
      toast.error(errorText(answer.error) || t('perf.loadFailed'));
    }
  };

  const runAutoTune = async () => {
    // Auto-tune measures the chat model it names, at that model's own path:
    // the load-test form's path is for the load test only.
    const refusal = autoTuneRefusal(chatModelId, chatModelPath);
    if (refusal || !chatModelId || !chatModelPath) {
      toast.error(t(refusal ?? 'perf.autoTuneNeedModel'));
      return;
    }
    setTuneRunning(true);
    setTuneProgress(null);
    setTuneResult(null);
    const profile = await client.getMlxModelProfile({ modelId: chatModelId });
    const before = profile.success && isRecord(profile.data) && isRecord(profile.data.tuningRunMeta) ? profile.data.tuningRunMeta : null;
    const onProgress = (payload: unknown) => {
      if (!alive.current || !isRecord(payload)) return;
      setTuneProgress(autoTuneProgressText(payload));
    };
    const answer = await whileListening('mlx-auto-tune-progress', onProgress, () =>
      client.runMlxAutoTuneBenchmark({ modelId: chatModelId, modelPath: chatModelPath, persist, uiLang: locale }),
    );
    if (!alive.current) return;
    setTuneRunning(false);
    if (answer.success && isRecord(answer.data)) {
      setTuneResult({ texts: autoTuneResultTexts(answer.data), before, after: answer.data });
    } else {
      toast.error(errorText(answer.error) || t('perf.autoTuneFailed'));
    }
  };

  const samples = samplesOf(report);
  const histogram = latencyHistogram(samples);
  const firstTokens = firstTokenSeries(samples);
  // A run in which no request succeeded measured nothing: no latency to show
  // and nothing to advise on.
  const measured = report !== null && loadOutcome(report).succeeded > 0;
  const hint = report && measured ? concurrencyHint(report) : null;
  const na = t('perf.na');
  const ms = (value: unknown) => {
    const text = latencyText(optNum(value));
    return text === null ? na : `${text} ms`;
  };
  const rate = report ? completionRateText(optNum(report.totalCompletionTokensEst), optNum(report.wallTimeMs)) : null;
  const liveSeries = latencySeries(liveSamples);

  return (
    <div className="tool-page perf-page">
      <Card title={t('perf.loadTitle')}>
        <div className="strategy-list" role="radiogroup" aria-label={t('perf.mode')}>
          {(['mlx', 'simulated'] as const).map((m) => (
            <label key={m} className="strategy-option">
              <input type="radio" name="perf-mode" value={m} checked={mode === m} onChange={() => setMode(m)} data-testid={`perf-mode-${m}`} />
              <span>{t(m === 'mlx' ? 'perf.modeMlx' : 'perf.modeSimulated')}</span>
            </label>
          ))}
        </div>
        <div className="row-form">
          <NumberField label={t('perf.concurrency')} min={1} value={form.concurrency} onChange={(v) => set('concurrency', v)} />
          <NumberField label={t('perf.totalRequests')} min={1} value={form.totalRequests} onChange={(v) => set('totalRequests', v)} />
          <NumberField label={t('perf.warmup')} min={0} value={form.warmup} onChange={(v) => set('warmup', v)} />
          <NumberField label={t('perf.maxTokens')} min={1} value={form.maxTokens} onChange={(v) => set('maxTokens', v)} />
        </div>
        {mode === 'simulated' && (
          <div className="row-form">
            <NumberField label={t('perf.simTtft')} min={0} value={simulated.ttftMs} onChange={(v) => setSim('ttftMs', v)} />
            <NumberField label={t('perf.simPerChunk')} min={0} value={simulated.perChunkMs} onChange={(v) => setSim('perChunkMs', v)} />
            <NumberField label={t('perf.simChunks')} min={0} value={simulated.chunks} onChange={(v) => setSim('chunks', v)} />
            <NumberField label={t('perf.simOutputBytes')} min={0} value={simulated.outputBytes} onChange={(v) => setSim('outputBytes', v)} />
          </div>
        )}
        <Field label={t('perf.prompt')}>
          <textarea rows={2} value={form.userPrompt} placeholder={t('perf.defaultPrompt')} onChange={(e) => set('userPrompt', e.target.value)} />
        </Field>
        <Field label={t('perf.modelPath')} hint={chatModelPath ? t('perf.suggestedPath', { path: chatModelPath }) : t('perf.noSuggestedPath')}>
          <input type="text" value={form.modelPathOverride} onChange={(e) => set('modelPathOverride', e.target.value)} data-testid="perf-model-path" />
        </Field>
        <div className="toolbar">
          <Check label={t('perf.useSuggestedPath')} checked={form.useSuggestedPath} onChange={(v) => set('useSuggestedPath', v)} />
          <Check label={t('perf.useStream')} checked={form.useStream} onChange={(v) => set('useStream', v)} />
        </div>
        <Field label={t('perf.images')} hint={t('perf.imagesHint')}>
          <textarea rows={2} value={form.imagesText} onChange={(e) => set('imagesText', e.target.value)} />
        </Field>
        <div className="toolbar">
          <Button variant="primary" onClick={runLoad} disabled={busy} data-testid="perf-start">
            {loadRunning ? <Spinner size={14} /> : <Play size={14} />} {t('perf.start')}
          </Button>
        </div>
        {loadRunning && (
          <div className="run-progress" data-testid="perf-progress">
            {progress ? (
              <>
                <p className="stat-line">
                  {t(progress.phaseKey)} {progress.phaseCurrent}/{progress.phaseTotal} · {t('perf.overall')} {progress.overallCurrent}/
                  {progress.overallTotal} · {progress.percent}%
                </p>
                <ProgressBar percent={progress.percent} />
              </>
            ) : (
              <p className="stat-line">{t('perf.starting')}</p>
            )}
            {liveSeries.length > 0 && <LatencyChart points={liveSeries} label={t('perf.chartLatency')} box={CHART_BOX} />}
          </div>
        )}
      </Card>

      {report && (
        <Card title={t('perf.reportTitle')}>
          <div className="figures report-figures" data-testid="perf-report">
            <Figure label="QPS">{qpsText(optNum(report.qps))}</Figure>
            <Figure label={t('perf.wallTime')}>{`${num(report.wallTimeMs).toFixed(0)} ms`}</Figure>
            <Figure label={t('perf.successes')}>{`${num(report.successfulRequests)} / ${num(report.totalRequests)}`}</Figure>
            <Figure label={t('perf.configuredConcurrency')}>{num(report.configuredConcurrency)}</Figure>
            <Figure label={t('perf.peakInFlight')}>{num(report.peakInFlight)}</Figure>
            <Figure label={t('perf.streaming')}>{report.useStream === true ? t('perf.on') : t('perf.off')}</Figure>
            <Figure label={t('perf.latency')} wide testId="perf-latency">
              {measured ? `p50 ${ms(report.latencyMsP50)} · p95 ${ms(report.latencyMsP95)} · ${t('perf.avg')} ${ms(report.latencyMsAvg)}` : na}
            </Figure>
            <Figure label={t('perf.firstToken')} wide testId="perf-first-token">
              {measured ? `p50 ${ms(report.firstTokenMsP50)} · ${t('perf.avg')} ${ms(report.firstTokenMsAvg)}` : na}
            </Figure>
            <Figure label={t('perf.bytes')}>{`${reportBytesText(num(report.totalInputBytes))} / ${reportBytesText(num(report.totalOutputBytes))}`}</Figure>
            <Figure label={t('perf.tokens')}>{`${num(report.totalPromptTokensEst)} / ${num(report.totalCompletionTokensEst)}`}</Figure>
            <Figure label={t('perf.completionRate')}>{rate === null ? na : `${rate} tokens/s`}</Figure>
          </div>
          <div className="chart-row">
            <figure className="chart-figure">
              <LatencyChart points={latencySeries(samples)} label={t('perf.chartLatency')} box={CHART_BOX} />
              <figcaption>{t('perf.chartLatency')}</figcaption>
            </figure>
            {histogram && (
              <div>
                <HistogramChart histogram={histogram} label={t('perf.chartHistogram')} box={CHART_BOX} />
              </div>
            )}
            {firstTokens && (
              <figure className="chart-figure">
                <LineChart values={firstTokens.map((p) => p.firstTokenMs)} unit=" ms" label={t('perf.chartFirstToken')} box={CHART_BOX} />
                <figcaption>{t('perf.chartFirstToken')}</figcaption>
              </figure>
            )}
          </div>
          {hint && (
            <div className="hint" data-testid="perf-hint" data-verdict={hint.verdict}>
              <h4>{t('perf.hintTitle')}</h4>
              <p>{t(hint.key, hint.params)}</p>
              <p className="note">{t('perf.hintFootnote')}</p>
            </div>
          )}
          <Button variant="ghost" onClick={() => setShowTable((v) => !v)}>
            {showTable ? t('perf.hideSamples') : t('perf.showSamples')}
          </Button>
          {showTable && (
            <table className="data-table" data-testid="perf-samples">
              <thead>
                <tr>
                  <th>#</th>
                  <th>{t('perf.sampleOk')}</th>
                  <th>{t('perf.latency')}</th>
                  <th>{t('perf.firstToken')}</th>
                  <th>{t('perf.inputBytes')}</th>
                  <th>{t('perf.outputBytes')}</th>
                </tr>
              </thead>
              <tbody>
                {samples.map((s) => (
                  <tr key={s.seq}>
                    <td className="num">{s.seq}</td>
                    <td>{s.ok ? '✓' : '✗'}</td>
                    <td className="num">{ms(s.latencyMs)}</td>
                    <td className="num">{ms(s.firstTokenMs)}</td>
                    <td className="num">{reportBytesText(s.inputBytes)}</td>
                    <td className="num">{reportBytesText(s.outputBytes)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Card>
      )}

      <Card title={t('perf.autoTuneTitle')}>
        <p className="note">{t('perf.autoTuneIntro')}</p>
        <p className="note" data-testid="perf-autotune-model">
          {chatModelId ? t('perf.autoTuneModel', { model: chatModelId }) : t('perf.autoTuneNoModel')}
        </p>
        <div className="toolbar">
          <Check label={t('perf.persist')} checked={persist} onChange={setPersist} />
          <Button onClick={runAutoTune} disabled={busy} data-testid="perf-autotune">
            {tuneRunning ? <Spinner size={14} /> : <Gauge size={14} />} {t('perf.autoTuneStart')}
          </Button>
        </div>
        {tuneProgress && (
          <p className="stat-line" data-testid="perf-autotune-progress">
            {t(tuneProgress.key, tuneProgress.params)}
          </p>
        )}
        {tuneResult && (
          <div data-testid="perf-autotune-result">
            <p>{tuneResult.texts.map((x) => t(x.key, x.params)).join(' · ')}</p>
            <p className="note">
              {t('perf.autoTuneCompare', {
                before: tuneResult.before ? figures(autoTuneRunFigures(tuneResult.before)) : na,
                after: figures(autoTuneRunFigures(tuneResult.after)),
              })}
            </p>
          </div>
        )}
      </Card>
    </div>
  );
}

export function PerfPage() {
  const { selectedChatModel, localModels } = useShell();
  const path = localModels.find((m) => m.id === selectedChatModel)?.local_path ?? null;
  return <PerfView chatModelId={selectedChatModel} chatModelPath={path} />;
}
