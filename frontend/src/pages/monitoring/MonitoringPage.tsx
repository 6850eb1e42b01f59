// The monitoring page: live system figures, CPU and memory trends, the GPU
// and swap, the cache layers and the host's details. Reads only while the
// window is visible.

import { useCallback, useEffect, useRef, useState } from 'react';
import { RefreshCw } from 'lucide-react';

import { client } from '../../api/client';
import { useShell } from '../../app/ShellContext';
import { errorText } from '../../api/envelope';
import { isRecord } from '../../api/json';
import { useI18n } from '../../i18n';
import { Button, Card, ProgressBar } from '../../ui/components';
import { CacheLayerCards, cacheLayersOf } from '../cache/CacheLayerCards';
import type { CacheLayerStats } from '../cache/layers';
import { uptimeParts } from '../overview/figures';
import { LineChart } from '../perf/charts/Charts';
import {
  type TextRef,
  type UsageMark,
  coresText,
  cpuChangeText,
  diskText,
  loadAverageText,
  memoryText,
  mibText,
  percentOf,
  percentText,
  rateText,
  usageMark,
} from './figures';
import { MONITOR_INTERVAL_MS, pollWhileVisible } from './poller';
import { appendTrendSample } from './trend';
import '../tools.css';

type Status = Record<string, unknown>;

const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const optNum = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const str = (value: unknown): string => (typeof value === 'string' ? value : '');

function StatCard(props: { title: string; value: string; line: string; mark: UsageMark; percent?: number | null; testId: string }) {
  return (
    <section className={`card stat-card mark-${props.mark}`} data-testid={props.testId} data-mark={props.mark}>
      <span className="stat-title">{props.title}</span>
      <span className="stat-value">{props.value}</span>
      {props.percent !== undefined && <ProgressBar percent={props.percent ?? 0} tone={props.mark === 'red' ? 'danger' : 'accent'} />}
      <span className="stat-line">{props.line}</span>
    </section>
  );
}

export function MonitoringPage() {
  const { t } = useI18n();
  const { revealCacheFolder } = useShell();
  const tr = (ref: TextRef) => t(ref.key, ref.params);
  const [status, setStatus] = useState<Status | null>(null);
  const [layers, setLayers] = useState<CacheLayerStats[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [cpuTrend, setCpuTrend] = useState<number[]>([]);
  const [memTrend, setMemTrend] = useState<number[]>([]);
  const [previousCpu, setPreviousCpu] = useState<number | null>(null);
  const lastCpu = useRef<number | null>(null);
  const alive = useRef(true);

  const read = useCallback(async () => {
    try {
      const [statusAnswer, cacheAnswer] = await Promise.all([client.getSystemStatus(), client.getCacheStats()]);
      if (!alive.current) return;
      if (cacheAnswer.success && cacheAnswer.data) setLayers(cacheLayersOf(cacheAnswer.data.stats));
      if (!statusAnswer.success || !isRecord(statusAnswer.data)) {
        setError(errorText(statusAnswer.error) || t('monitor.statusFailed'));
        return;
      }
      const next = statusAnswer.data;
      const cpu = num(next.cpu_usage_percent);
      const mem = percentOf(num(next.memory_usage_mb), num(next.memory_total_mb)) ?? 0;
      setPreviousCpu(lastCpu.current);
      lastCpu.current = cpu;
      setCpuTrend((series) => appendTrendSample(series, cpu));
      setMemTrend((series) => appendTrendSample(series, mem));
      setStatus(next);
      setError(null);
    } catch {
      if (alive.current) setError(t('monitor.fetchFailed'));
    }
  }, [t]);

  useEffect(() => {
    alive.current = true;
    const stop = pollWhileVisible(read, MONITOR_INTERVAL_MS);
    return () => {
      alive.current = false;
      stop();
    };
  }, [read]);

  const s = status ?? {};
  const cpu = num(s.cpu_usage_percent);
  const memPercent = percentOf(num(s.memory_usage_mb), num(s.memory_total_mb));
  const diskPercent = percentOf(num(s.disk_used_mb), num(s.disk_total_mb));
  const swapTotal = num(s.swap_total_mb);
  const swapUsed = num(s.swap_used_mb);
  const gpuPercent = optNum(s.gpu_usage_percent);
  const gpuUsed = optNum(s.gpu_memory_mb);
  const gpuAvailable = optNum(s.gpu_memory_available_mb);
  const physical = optNum(s.cpu_physical_cores);

  return (
    <div className="tool-page monitoring-page">
      <div className="toolbar">
        <Button onClick={() => void read()} data-testid="monitor-refresh">
          <RefreshCw size={14} /> {t('monitor.refresh')}
        </Button>
        {error && (
          <span className="inline-error" role="alert">
            {error}
          </span>
        )}
      </div>

      {status && (
        <>
          <div className="stat-grid">
            <StatCard
              testId="monitor-cpu"
              title={t('monitor.cpu')}
              value={percentText(cpu)}
              percent={cpu}
              mark={usageMark(cpu)}
              line={tr(cpuChangeText(previousCpu, cpu))}
            />
            <StatCard
              testId="monitor-memory"
              title={t('monitor.memory')}
              value={percentText(memPercent)}
              percent={memPercent}
              mark={usageMark(memPercent)}
              line={tr(memoryText(num(s.memory_usage_mb), num(s.memory_total_mb), num(s.memory_available_mb)))}
            />
            <StatCard
              testId="monitor-disk"
              title={t('monitor.disk')}
              value={percentText(diskPercent)}
              percent={diskPercent}
              mark={usageMark(diskPercent)}
              line={tr(diskText(str(s.disk_mount_label), num(s.disk_used_mb), num(s.disk_total_mb)))}
            />
            <StatCard
              testId="monitor-network"
              title={t('monitor.network')}
              value={rateText(num(s.network_rx_bytes_per_sec))}
              mark="normal"
              line={t('monitor.sendRate', { rate: rateText(num(s.network_tx_bytes_per_sec)) })}
            />
          </div>

          <div className="two-columns">
            <Card title={t('monitor.cpuTrend')}>
              <LineChart values={cpuTrend} top={100} unit="%" label={t('monitor.cpuTrend')} box={{ width: 520, height: 140, padding: 8 }} />
            </Card>
            <Card title={t('monitor.memoryTrend')}>
              <LineChart values={memTrend} top={100} unit="%" label={t('monitor.memoryTrend')} box={{ width: 520, height: 140, padding: 8 }} />
            </Card>
          </div>

          <div className="two-columns">
            <Card title={t('monitor.gpu')}>
              <dl className="facts" data-testid="monitor-gpu">
                <dt>{t('monitor.gpuUsage')}</dt>
                <dd>{percentText(gpuPercent)}</dd>
                <dt>{t('monitor.gpuMemory')}</dt>
                <dd>
                  {gpuUsed === null ? '—' : mibText(gpuUsed)} / {gpuAvailable === null ? '—' : mibText(gpuAvailable)}
                </dd>
              </dl>
            </Card>
            <Card title={t('monitor.swap')}>
              {swapTotal > 0 ? (
                <div data-testid="monitor-swap">
                  <p className="stat-line">
                    {mibText(swapUsed)} / {mibText(swapTotal)}
                  </p>
                  <ProgressBar percent={percentOf(swapUsed, swapTotal) ?? 0} />
                </div>
              ) : (
                <p className="note">{t('monitor.noSwap')}</p>
              )}
            </Card>
          </div>

          <Card title={t('monitor.cacheLayers')}>
            <CacheLayerCards layers={layers} onReveal={(folder) => void revealCacheFolder(folder)} compact />
          </Card>

          <Card title={t('monitor.system')}>
            <dl className="facts" data-testid="monitor-system">
              <dt>{t('monitor.hostname')}</dt>
              <dd>{str(s.hostname) || '—'}</dd>
              <dt>{t('monitor.os')}</dt>
              <dd>{str(s.os_long_version) || '—'}</dd>
              <dt>{t('monitor.kernel')}</dt>
              <dd>{str(s.kernel_version) || '—'}</dd>
              <dt>{t('monitor.cpuBrand')}</dt>
              <dd>{str(s.cpu_brand) || '—'}</dd>
              <dt>{t('monitor.coresLabel')}</dt>
              <dd>{tr(coresText(num(s.cpu_logical_cores), physical))}</dd>
              <dt>{t('monitor.load')}</dt>
              <dd>{loadAverageText(num(s.load_avg_one), num(s.load_avg_five), num(s.load_avg_fifteen))}</dd>
              <dt>{t('monitor.uptimeLabel')}</dt>
              <dd>{uptimeParts(num(s.uptime_seconds))?.map((part) => ('text' in part ? part.text : t(part.key, part.params))).join(' ') ?? '—'}</dd>
              <dt>{t('monitor.appVersion')}</dt>
              <dd>{str(s.app_version) || '—'}</dd>
            </dl>
          </Card>
        </>
      )}
    </div>
  );
}
