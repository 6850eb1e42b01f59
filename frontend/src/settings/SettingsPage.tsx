// The settings page: the settings document's form, saved by "保存设置", and
// the runtime controls that act at once (theme, language, recovery,
// environment repair, models folder, mirror tests, upgrade safety).

import { Moon, Monitor, Sun } from 'lucide-react';
import { Slider } from 'radix-ui';
import { useCallback, useEffect, useState } from 'react';

import { client } from '../api/client';
import { coreText } from '../api/coreText';
import { useI18n } from '../i18n';
import { type ThemeChoice, applyTheme, storedTheme } from '../theme/theme';
import { Button } from '../ui/components';
import { confirm } from '../ui/confirm';
import { toast } from '../ui/toast';
import { usePolling } from '../ui/usePolling';
import {
  type AppUiSettings,
  CONTEXT_LENGTH_MAX,
  CONTEXT_LENGTH_MIN,
  STORAGE_KEYS,
  clampContextLength,
  mergeSettings,
  normalizeMirror,
} from './document';
import { NumberField, Row, Section, TextField, Toggle } from './fields';
import {
  KV_DEFAULTS,
  MAX_CONCURRENT_RANGE,
  clampedEntry,
  kvFieldValue,
  kvPrefsFrom,
  memoryGib,
  mirrorLabel,
  poolPercent,
} from './form';
import { loadSettingsDocument } from './loadDocument';
import { ModelsLibraryPanel } from './ModelsLibraryPanel';
import {
  EnvironmentRepairSection,
  MlxInferenceSection,
  RecoverySection,
  RouteMetricsSection,
  RuntimeFolderSection,
} from './RuntimeSections';
import { isSpeedTargetModel } from './runtime';
import { saveSettings } from './saveSequence';
import { UpgradeSafetySection } from './UpgradeSafetySection';
import { useBootstrap } from './useBootstrap';
import './settings.css';

export const SETTINGS_SAVED_EVENT = 'norvix-settings-saved';
const RUNTIME_POLL_MS = 10000;
const SAVED_LABEL_MS = 2000;

type Mirror = { name: string; location?: string; location_code?: string };
type NumberSection = 'model' | 'api' | 'cache' | 'download';

// An entry held inside `range`; an unreadable one keeps the current value.
const inRange =
  (range: [number, number], integer = true) =>
  (entry: string, current: number) =>
    clampedEntry(entry, range, current, integer);
// A connection test's outcome, put into words when shown, so it follows the
// language of the page.
type MirrorTest = { testing: boolean; outcome?: { ok: true } | { ok: false; error: string | null } };

// The form from a document: the merge rules, with the mirror normalised so
// the select always holds one of its names.
function formFrom(document: unknown): AppUiSettings {
  const form = mergeSettings(document);
  return { ...form, download: { ...form.download, preferred_mirror: normalizeMirror(form.download.preferred_mirror) } };
}

export function SettingsPage() {
  const { t, locale, setLocale } = useI18n();
  const [form, setForm] = useState<AppUiSettings | null>(null);
  const [gib, setGib] = useState<string | null>(null);
  const [mirrors, setMirrors] = useState<Mirror[]>([]);
  const [mirrorTests, setMirrorTests] = useState<Record<string, MirrorTest>>({});
  const [runtimePath, setRuntimePath] = useState<string | null>(null);
  const [runtimeInfo, setRuntimeInfo] = useState<unknown>(null);
  const [recoveryStatus, setRecoveryStatus] = useState<unknown>(null);
  const [loadedIds, setLoadedIds] = useState<string[]>([]);
  const [theme, setTheme] = useState<ThemeChoice>(storedTheme());
  const [saving, setSaving] = useState(false);
  const [justSaved, setJustSaved] = useState(false);
  const bootstrap = useBootstrap((status, running) => running || (status !== null && !status.finished));

  const update = useCallback((change: (form: AppUiSettings) => AppUiSettings) => {
    setForm((current) => (current ? change(current) : current));
  }, []);

  useEffect(() => {
    let alive = true;
    const documentRead = loadSettingsDocument(client, () => localStorage.getItem(STORAGE_KEYS.settings));
    void Promise.all([documentRead, client.getMlxIpcPrefs(), client.getPreheatEnabled()]).then(
      ([document, prefs, preheat]) => {
        if (!alive) return;
        const next = formFrom(document);
        // The form shows once these answered, so the core's KV values cannot overwrite an edit.
        if (prefs.success) next.mlxIpc = kvPrefsFrom(prefs.data);
        if (preheat.success && typeof preheat.data === 'boolean') next.preheatEnabled = preheat.data;
        setForm(next);
      },
    );
    void client.getMlxIpcHardwareDefaults().then((answer) => alive && answer.success && setGib(memoryGib(answer.data)));
    void client.getMirrors().then((answer) => {
      if (alive && answer.success && Array.isArray(answer.data)) setMirrors(answer.data as Mirror[]);
    });
    void client.getMlxIpcRuntimePath().then((answer) => {
      if (alive && answer.success && typeof answer.data === 'string') setRuntimePath(answer.data);
    });
    return () => {
      alive = false;
    };
  }, []);

  const pollRuntime = useCallback(async () => {
    const [info, recovery, loaded] = await Promise.all([
      client.getInferenceRuntimeInfo(),
      client.getInferenceRecoveryStatus(),
      client.getLoadedModelIds(),
    ]);
    if (info.success) setRuntimeInfo(info.data);
    if (recovery.success) setRecoveryStatus(recovery.data);
    if (loaded.success && Array.isArray(loaded.data)) setLoadedIds(loaded.data.filter((id): id is string => typeof id === 'string'));
  }, []);
  usePolling(pollRuntime, RUNTIME_POLL_MS);

  useEffect(() => {
    if (!justSaved) return;
    const timer = setTimeout(() => setJustSaved(false), SAVED_LABEL_MS);
    return () => clearTimeout(timer);
  }, [justSaved]);

  if (!form) {
    return (
      <div className="nx-page-loading" data-testid="settings-loading">
        {t('settings.loading')}
      </div>
    );
  }

  const save = async () => {
    setSaving(true);
    const outcome = await saveSettings(form, locale, client, (json) => localStorage.setItem(STORAGE_KEYS.settings, json));
    setSaving(false);
    if (!outcome.ok) {
      toast.error(t(outcome.titleKey), outcome.error ?? t('settings.toast.retry'));
      return;
    }
    toast.success(t('settings.toast.saved'), t('settings.toast.savedMessage'));
    window.dispatchEvent(new Event(SETTINGS_SAVED_EVENT));
    setJustSaved(true);
  };

  const reset = () =>
    confirm({
      title: t('settings.reset.title'),
      message: t('settings.reset.message'),
      action: () => {
        setForm(formFrom(null));
        toast.info(t('settings.reset.done'), t('settings.reset.doneMessage'));
      },
    });

  const chooseTheme = (choice: ThemeChoice) => {
    setTheme(choice);
    void applyTheme(choice);
  };

  const setKv = (field: keyof typeof KV_DEFAULTS, value: number) => {
    update((current) => ({ ...current, mlxIpc: { ...current.mlxIpc, [field]: value } }));
  };

  const applyHardwareDefaults = async () => {
    const answer = await client.getMlxIpcHardwareDefaults();
    if (!answer.success) {
      toast.error(t('settings.actionFailed'), answer.error);
      return;
    }
    const data = answer.data as { prefs?: unknown } | null;
    update((current) => ({ ...current, mlxIpc: kvPrefsFrom(data?.prefs) }));
    toast.info(t('settings.kv.applied', { gb: memoryGib(data) ?? '—' }));
  };

  const mirrorTestText = (name: string, outcome: NonNullable<MirrorTest['outcome']>) =>
    outcome.ok
      ? `${name}: ${t('settings.download.mirrorOk')}`
      : `${name}: ${t('settings.download.mirrorFailed', { reason: outcome.error ? coreText(outcome.error, locale) : t('settings.download.mirrorCheck') })}`;

  const testMirror = async (name: string) => {
    setMirrorTests((tests) => ({ ...tests, [name]: { testing: true } }));
    const answer = await client.testMirror({ name });
    const outcome = answer.success ? ({ ok: true } as const) : ({ ok: false, error: answer.error || null } as const);
    setMirrorTests((tests) => ({ ...tests, [name]: { testing: false, outcome } }));
  };

  // A number field of one of the document's sections; `convert` turns the
  // entry into the stored value given the current one.
  const numberRow = (
    section: NumberSection,
    key: string,
    labelKey: string,
    convert: (entry: string, current: number) => number,
    { step, testId, hint }: { step?: number; testId?: string; hint?: string } = {},
  ) => {
    const current = Number(form[section][key]);
    return (
      <Row key={key} label={t(labelKey)} hint={hint}>
        <NumberField
          value={current}
          label={t(labelKey)}
          step={step}
          testId={testId}
          convert={(entry) => convert(entry, current)}
          onChange={(value) => update((f) => ({ ...f, [section]: { ...f[section], [key]: value } }))}
        />
      </Row>
    );
  };

  const speedTarget = loadedIds.some(isSpeedTargetModel);
  const themes: [ThemeChoice, string, typeof Moon][] = [
    ['dark', 'settings.appearance.dark', Moon],
    ['light', 'settings.appearance.light', Sun],
    ['system', 'settings.appearance.system', Monitor],
  ];

  return (
    <div className="nx-settings" data-testid="settings-page">
      <div className="nx-settings-bar">
        <Button onClick={reset}>
          {t('settings.reset.button')}
        </Button>
        <Button variant="primary" disabled={saving} onClick={() => void save()} data-testid="settings-save">
          {justSaved ? t('settings.toast.saved') : t('settings.save')}
        </Button>
      </div>

      <Section title={t('settings.appearance.title')} testId="settings-appearance">
        <Row label={t('settings.appearance.theme')}>
          <div className="nx-segmented">
            {themes.map(([choice, key, Icon]) => (
              <Button
                key={choice}
                className={theme === choice ? 'active' : undefined}
                aria-pressed={theme === choice}
                onClick={() => chooseTheme(choice)}
              >
                <Icon size={16} aria-hidden />
                {t(key)}
              </Button>
            ))}
          </div>
        </Row>
        <Row label={t('settings.appearance.language')}>
          <select
            className="nx-input"
            aria-label={t('settings.appearance.language')}
            data-testid="settings-language"
            value={locale}
            onChange={(event) => setLocale(event.target.value === 'en' ? 'en' : 'zh-CN')}
          >
            <option value="zh-CN">简体中文</option>
            <option value="en">English</option>
          </select>
        </Row>
      </Section>

      <Section title={t('settings.model.title')} testId="settings-model">
        {numberRow('model', 'default_temperature', 'settings.model.temperature', inRange([0, 2], false), { step: 0.1 })}
        {numberRow('model', 'default_top_p', 'settings.model.topP', inRange([0, 1], false), { step: 0.1 })}
        {numberRow('model', 'default_max_tokens', 'settings.model.maxTokens', inRange([1, Number.MAX_SAFE_INTEGER]))}
        {numberRow('model', 'context_length', 'settings.model.contextLength', clampContextLength, {
          testId: 'settings-context-length',
          hint: t('settings.model.contextHint', { min: CONTEXT_LENGTH_MIN, max: CONTEXT_LENGTH_MAX }),
        })}
      </Section>

      <MlxInferenceSection info={runtimeInfo} loadedIds={loadedIds} />
      <RecoverySection status={recoveryStatus} onRecovered={() => void pollRuntime()} />
      <RouteMetricsSection info={runtimeInfo} />
      <RuntimeFolderSection path={runtimePath} />
      <EnvironmentRepairSection
        status={bootstrap.status}
        running={bootstrap.running}
        onStarted={() => {
          bootstrap.setRunning(true);
          void bootstrap.read();
        }}
      />

      <Section title={t('settings.metal.title')} testId="settings-metal">
        <Row label={t('settings.metal.pool')} hint={t('settings.metal.poolHint')}>
          <div className="nx-slider-row">
            <Slider.Root
              className="nx-slider"
              min={0.5}
              max={0.98}
              step={0.01}
              value={[form.mlxMetalMemoryPoolFraction]}
              onValueChange={([value]) => update((f) => ({ ...f, mlxMetalMemoryPoolFraction: Math.round(value * 100) / 100 }))}
              aria-label={t('settings.metal.pool')}
            >
              <Slider.Track className="nx-slider-track">
                <Slider.Range className="nx-slider-range" />
              </Slider.Track>
              <Slider.Thumb className="nx-slider-thumb" aria-label={t('settings.metal.pool')} data-testid="settings-pool" />
            </Slider.Root>
            <span className="nx-value">{poolPercent(form.mlxMetalMemoryPoolFraction)}</span>
          </div>
        </Row>
        <Row label={t('settings.metal.preheat')}>
          <Toggle
            checked={form.preheatEnabled}
            label={t('settings.metal.preheat')}
            testId="settings-preheat"
            onChange={(preheatEnabled) => update((f) => ({ ...f, preheatEnabled }))}
          />
        </Row>
        <Row label={t('settings.metal.resident')} hint={t('settings.metal.residentHint')}>
          <Toggle
            checked={form.mlxResidentWorker}
            label={t('settings.metal.resident')}
            testId="settings-resident"
            onChange={(mlxResidentWorker) => update((f) => ({ ...f, mlxResidentWorker }))}
          />
        </Row>
      </Section>

      <Section title={t('settings.kv.title')} testId="settings-kv">
        {speedTarget && <p className="nx-hint nx-warn">{t('settings.q4PolicyHint')}</p>}
        <p className="nx-hint">{gib ? t('settings.kv.memoryHint', { gb: gib }) : t('settings.kv.hint')}</p>
        <div className="nx-row">
          <Button onClick={() => void applyHardwareDefaults()}>
            {t('settings.kv.applyRecommended')}
          </Button>
        </div>
        {(['kvBits', 'kvGroupSize', 'quantizedKvStart'] as const).map((field) => (
          <Row key={field} label={t(`settings.kv.${field}`)}>
            <NumberField
              value={form.mlxIpc[field]}
              label={t(`settings.kv.${field}`)}
              testId={`settings-${field}`}
              convert={(entry) => kvFieldValue(field, entry)}
              onChange={(value) => setKv(field, value)}
            />
          </Row>
        ))}
      </Section>

      <Section title={t('settings.api.title')} testId="settings-api">
        {numberRow('api', 'port', 'settings.api.port', inRange([1, 65535]))}
        <Row label={t('settings.api.host')}>
          <TextField value={form.api.host} label={t('settings.api.host')} onChange={(host) => update((f) => ({ ...f, api: { ...f.api, host } }))} />
        </Row>
        <Row label={t('settings.api.cors')}>
          <Toggle
            checked={form.api.cors_enabled}
            label={t('settings.api.cors')}
            onChange={(cors_enabled) => update((f) => ({ ...f, api: { ...f.api, cors_enabled } }))}
          />
        </Row>
      </Section>

      <Section title={t('settings.library.title')} testId="settings-library">
        <ModelsLibraryPanel updatedTitleKey="settings.toast.saved" />
      </Section>

      <Section title={t('settings.download.title')} testId="settings-download">
        <Row label={t('settings.download.dir')}>
          <TextField
            value={form.download.download_dir}
            label={t('settings.download.dir')}
            onChange={(download_dir) => update((f) => ({ ...f, download: { ...f.download, download_dir } }))}
          />
        </Row>
        {numberRow('download', 'max_concurrent', 'settings.download.maxConcurrent', inRange(MAX_CONCURRENT_RANGE))}
        <Row label={t('settings.download.mirror')}>
          <select
            className="nx-input"
            aria-label={t('settings.download.mirror')}
            data-testid="settings-mirror"
            value={form.download.preferred_mirror}
            onChange={(event) => {
              const preferred_mirror = event.target.value;
              update((f) => ({ ...f, download: { ...f.download, preferred_mirror } }));
            }}
          >
            {mirrors.length === 0 && <option value={form.download.preferred_mirror}>{form.download.preferred_mirror}</option>}
            {mirrors.map((mirror) => (
              <option key={mirror.name} value={mirror.name}>
                {mirrorLabel(mirror, t)}
              </option>
            ))}
          </select>
        </Row>
        <ul className="nx-mirror-list">
          {mirrors.map((mirror) => (
            <li key={mirror.name} data-testid="mirror-row" data-mirror={mirror.name}>
              <span>{mirror.name}</span>
              <Button
                disabled={mirrorTests[mirror.name]?.testing}
                onClick={() => void testMirror(mirror.name)}
              >
                {mirrorTests[mirror.name]?.testing ? t('settings.download.testing') : t('settings.download.test')}
              </Button>
              {mirrorTests[mirror.name]?.outcome && <span className="nx-muted">{mirrorTestText(mirror.name, mirrorTests[mirror.name].outcome!)}</span>}
            </li>
          ))}
        </ul>
      </Section>

      <Section title={t('settings.cache.title')} testId="settings-cache">
        {numberRow('cache', 'l1_size_mb', 'settings.cache.l1', inRange([0, Number.MAX_SAFE_INTEGER]))}
        {numberRow('cache', 'l2_size_mb', 'settings.cache.l2', inRange([0, Number.MAX_SAFE_INTEGER]))}
        <Row label={t('settings.cache.l3')} hint={t('settings.cache.l3Hint')}>
          <Toggle
            checked={form.cache.l3_enabled}
            label={t('settings.cache.l3')}
            onChange={(l3_enabled) => update((f) => ({ ...f, cache: { ...f.cache, l3_enabled } }))}
          />
        </Row>
      </Section>

      <UpgradeSafetySection />
    </div>
  );
}
