// "模型推理配置（MLX）": one model's stored MLX profile, the hardware
// recommendation, the autonomy status and the speed-mode status.

import { useCallback, useEffect, useState } from 'react';
import { Dialog, Switch, Tabs } from 'radix-ui';

import { client } from '../../api/client';
import { isRecord } from '../../api/json';
import type { Model } from '../../api/records';
import { formatDateTime, useI18n } from '../../i18n';
import { Button, Field, Spinner } from '../../ui/components';
import { toast } from '../../ui/toast';
import { FALLBACK_PROFILE, type MlxProfileForm, type MlxProfileValues, PROFILE_FIELDS, type ProfileFormTexts, profileForm, profileToSave, recommendProfile, retuneParams } from './profile';
import { type SpeedModeChoice, speedModeStatus, speedTargetKvCap } from './speedTarget';

type Field = (typeof PROFILE_FIELDS)[number];

const FIELD_INPUTS: ReadonlyArray<{ field: Field; label: string; min: number; max?: number; step?: number }> = [
  { field: 'maxKvSize', label: 'max_kv_size', min: 256, step: 256 },
  { field: 'maxTokens', label: 'max_tokens', min: 64, max: 8192 },
  { field: 'kvBits', label: 'kv_bits', min: 1 },
  { field: 'kvGroupSize', label: 'kv_group_size', min: 1 },
  { field: 'quantizedKvStart', label: 'quantized_kv_start', min: 0 },
  { field: 'cpuThreadCount', label: 'cpu_threads', min: 1 },
  { field: 'randomSeed', label: 'random_seed', min: 0 },
];

function texts(values: MlxProfileValues): ProfileFormTexts {
  return Object.fromEntries(PROFILE_FIELDS.map((f) => [f, String(values[f])])) as ProfileFormTexts;
}

function record(data: unknown): Record<string, unknown> | null {
  return isRecord(data) ? data : null;
}

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// The recommendation from the tuning ceiling, the hardware defaults and the
// machine's cores.
async function readRecommendation(modelId: string, contextLength: number): Promise<MlxProfileValues> {
  const [ceiling, hardware, system] = await Promise.all([
    client.getMlxTuningCeiling({ modelId }),
    client.getMlxIpcHardwareDefaults(),
    client.getSystemStatus(),
  ]);
  if (!ceiling.success && !hardware.success && !system.success) throw new Error(ceiling.error);
  // The answer is {"ceiling": {...}}.
  const ceil = ceiling.success ? record(record(ceiling.data)?.ceiling) : null;
  const hw = hardware.success ? record(hardware.data) : null;
  const sys = system.success ? record(system.data) : null;
  return recommendProfile({
    ceiling: ceil ? { maxKvSizeCap: num(ceil.maxKvSizeCap) ?? undefined, mlxCpuThreadsCap: num(ceil.mlxCpuThreadsCap) ?? undefined } : null,
    catalogContextLength: contextLength,
    hardwarePrefs: hw ? record(hw.prefs) : null,
    physicalCores: sys ? num(sys.cpu_physical_cores) : null,
    logicalCores: sys ? num(sys.cpu_logical_cores) : null,
  });
}

// The core's code for what started a retune, in the UI's words; an unknown
// code as it came.
const TRIGGER_KEYS: Record<string, string> = {
  model_loaded: 'app.models.mlx.trigger.modelLoaded',
  inference_failure: 'app.models.mlx.trigger.inferenceFailure',
  inference_success: 'app.models.mlx.trigger.inferenceSuccess',
};

function triggerText(code: string, t: (key: string) => string): string {
  const key = TRIGGER_KEYS[code];
  return key ? t(key) : code;
}

function AutonomyFacts({ status }: { status: Record<string, unknown> | null }) {
  const { t } = useI18n();
  const at = num(status?.lastRetuneAtMs);
  const trigger = status?.lastRetuneTrigger;
  const reason = status?.lastDegradeReason;
  return (
    <dl className="mlx-facts" data-testid="autonomy-status">
      <dt>{t('app.models.mlx.lastRetune')}</dt>
      <dd>{at !== null ? formatDateTime(at) : '—'}</dd>
      <dt>{t('app.models.mlx.lastTrigger')}</dt>
      <dd>{typeof trigger === 'string' ? triggerText(trigger, t) : '—'}</dd>
      <dt>{t('app.models.mlx.degradeLevel')}</dt>
      <dd>{num(status?.degradeLevel) ?? 0}</dd>
      <dt>{t('app.models.mlx.degradeReason')}</dt>
      <dd>{typeof reason === 'string' ? reason : '—'}</dd>
    </dl>
  );
}

function MlxSettingsBody({ modelId, model, onClose }: { modelId: string; model: Model | null; onClose: () => void }) {
  const { t } = useI18n();
  const [loading, setLoading] = useState(true);
  const [form, setForm] = useState<ProfileFormTexts>(texts(FALLBACK_PROFILE));
  const [deep, setDeep] = useState(false);
  const [speed, setSpeed] = useState<SpeedModeChoice>(null);
  const [autonomy, setAutonomy] = useState<Record<string, unknown> | null>(null);
  const [busy, setBusy] = useState(false);
  const contextLength = model?.max_context_length ?? 0;
  const localPath = model?.local_path;

  const fill = (values: MlxProfileForm) => {
    setForm(texts(values));
    setDeep(values.deepThinkingEnabled);
    setSpeed(values.speedModeEnabled);
  };

  const readAutonomy = useCallback(async () => {
    const answer = await client.getModelAutonomyStatus({ modelId });
    setAutonomy(answer.success ? record(answer.data) : null);
  }, [modelId]);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const [profile, recommendation] = await Promise.all([
          client.getMlxModelProfile({ modelId }),
          readRecommendation(modelId, contextLength),
          readAutonomy(),
        ]);
        if (!live) return;
        if (!profile.success) throw new Error(profile.error);
        fill(profileForm(record(profile.data), recommendation));
      } catch {
        if (live) fill(FALLBACK_PROFILE);
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [modelId, contextLength, readAutonomy]);

  const fillRecommended = async () => {
    try {
      const recommendation = await readRecommendation(modelId, contextLength);
      setForm(texts(recommendation));
      toast.success(t('app.models.mlx.filled'));
    } catch {
      setForm(texts(FALLBACK_PROFILE));
    }
  };

  const save = async () => {
    const profile = profileToSave(form, { deepThinkingEnabled: deep, speedModeEnabled: speed });
    if (!profile) {
      toast.error(t('app.models.mlx.required'));
      return;
    }
    setBusy(true);
    const answer = await client.setMlxModelProfile({ modelId, profile: { ...profile } });
    setBusy(false);
    if (answer.success) {
      toast.success(t('app.models.mlx.saved'));
      onClose();
    } else {
      toast.error(t('app.models.mlx.saveFailed'), answer.error);
    }
  };

  const restore = async () => {
    setBusy(true);
    const answer = await client.clearMlxModelProfile({ modelId });
    if (answer.success) {
      let recommendation: MlxProfileValues = FALLBACK_PROFILE;
      try {
        recommendation = await readRecommendation(modelId, contextLength);
      } catch {
        // The fallback defaults stand in.
      }
      fill({ ...recommendation, deepThinkingEnabled: false, speedModeEnabled: null });
      await readAutonomy();
      toast.success(t('app.models.mlx.restored'));
    } else {
      toast.error(t('app.models.mlx.restoreFailed'), answer.error);
    }
    setBusy(false);
  };

  const retune = async () => {
    if (!localPath) {
      toast.error(t('app.models.mlx.retuneNoPath'));
      return;
    }
    setBusy(true);
    const answer = await client.runMlxAutoTuneBenchmark({ modelId, modelPath: localPath, persist: true });
    setBusy(false);
    if (answer.success) {
      toast.success(t('app.models.mlx.retuneDone', retuneParams(record(answer.data) ?? {})));
      await readAutonomy();
    } else {
      toast.error(t('app.models.mlx.retuneFailed'), answer.error);
    }
  };

  const target = speedTargetKvCap(modelId, localPath);
  const status = speedModeStatus(speed, target);
  const saveButton = (
    <Button variant="primary" onClick={() => void save()} disabled={busy || loading}>
      {t('app.models.mlx.save')}
    </Button>
  );

  if (loading) return <Spinner label={t('app.models.mlx.loading')} />;
  return (
    <Tabs.Root className="mlx-tabs" defaultValue="load">
      <Tabs.List className="mlx-tab-list">
        <Tabs.Trigger value="info">{t('app.models.mlx.tabInfo')}</Tabs.Trigger>
        <Tabs.Trigger value="load">{t('app.models.mlx.tabLoad')}</Tabs.Trigger>
        <Tabs.Trigger value="inference">{t('app.models.mlx.tabInference')}</Tabs.Trigger>
      </Tabs.List>
      <Tabs.Content value="info" className="mlx-tab">
        <AutonomyFacts status={autonomy} />
        <dl className="mlx-facts">
          <dt>{t('app.models.mlx.contextLength')}</dt>
          <dd>{contextLength > 0 ? contextLength : '—'}</dd>
          <dt>{t('app.models.mlx.localPath')}</dt>
          <dd className="mono">{localPath || '—'}</dd>
        </dl>
        <div className="dialog-actions">
          <Button onClick={() => void retune()} disabled={busy}>
            {t('app.models.mlx.retune')}
          </Button>
          <Button onClick={() => void restore()} disabled={busy}>
            {t('app.models.mlx.restore')}
          </Button>
        </div>
      </Tabs.Content>
      <Tabs.Content value="load" className="mlx-tab">
        <div className="mlx-grid">
          {FIELD_INPUTS.map(({ field, label, min, max, step }) => (
            <Field key={field} label={label}>
              <input
                type="number"
                name={field}
                required
                min={min}
                max={max}
                step={step ?? 1}
                value={form[field]}
                onChange={(e) => setForm({ ...form, [field]: e.target.value })}
              />
            </Field>
          ))}
        </div>
        <div className="dialog-actions">
          <Button onClick={() => void fillRecommended()} disabled={busy}>
            {t('app.models.mlx.fillRecommended')}
          </Button>
          {saveButton}
        </div>
      </Tabs.Content>
      <Tabs.Content value="inference" className="mlx-tab">
        <Field label={t('app.models.mlx.speedMode')} hint={t(target !== null ? 'app.models.mlx.speedTargetYes' : 'app.models.mlx.speedTargetNo')}>
          <select
            aria-label={t('app.models.mlx.speedMode')}
            value={speed === null ? 'auto' : speed ? 'on' : 'off'}
            onChange={(e) => setSpeed(e.target.value === 'auto' ? null : e.target.value === 'on')}
          >
            <option value="auto">Auto</option>
            <option value="on">On</option>
            <option value="off">Off</option>
          </select>
        </Field>
        <p className="mlx-speed-status" data-testid="speed-status">
          {t(status.active ? 'app.models.mlx.speedActive' : 'app.models.mlx.speedInactive')} · {status.reason}
          {status.kvCap !== null && ` · max_kv=${status.kvCap}`}
        </p>
        <label className="mlx-switch">
          <Switch.Root className="switch" checked={deep} onCheckedChange={setDeep} aria-label={t('app.models.mlx.deepThinking')}>
            <Switch.Thumb className="switch-thumb" />
          </Switch.Root>
          {t('app.models.mlx.deepThinking')}
        </label>
        <div className="dialog-actions">{saveButton}</div>
      </Tabs.Content>
    </Tabs.Root>
  );
}

export function MlxSettingsDialog({ modelId, model, onClose }: { modelId: string | null; model: Model | null; onClose: () => void }) {
  const { t } = useI18n();
  return (
    <Dialog.Root open={modelId !== null} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog mlx-dialog" data-testid="mlx-dialog">
          <Dialog.Title className="dialog-title">{t('app.models.mlx.title')}</Dialog.Title>
          <Dialog.Description className="dialog-message mono">{modelId}</Dialog.Description>
          {modelId !== null && <MlxSettingsBody key={modelId} modelId={modelId} model={model} onClose={onClose} />}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
