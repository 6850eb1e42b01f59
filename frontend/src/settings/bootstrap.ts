// The MLX environment's install status (`get_mlx_bootstrap_status` and the
// "mlx-bootstrap-progress" event) as the progress block shows it.

import { isRecord } from '../api/json';

export type BootstrapStatus = {
  phase: string;
  detail: string;
  percent: number | null;
  finished: boolean;
  success: boolean;
};

// The record from a status answer or an event payload; null when it is not one.
export function bootstrapStatusFrom(raw: unknown): BootstrapStatus | null {
  if (!isRecord(raw)) return null;
  const source = raw;
  return {
    phase: typeof source.phase === 'string' ? source.phase : '',
    detail: typeof source.detail === 'string' ? source.detail : '',
    percent: typeof source.percent === 'number' && Number.isFinite(source.percent) ? source.percent : null,
    finished: source.finished === true,
    success: source.success === true,
  };
}

// The install steps the core reports, each with a text in both languages.
const KNOWN_PHASES = new Set([
  'idle',
  'bootstrap',
  'deep_scan',
  'retry',
  'copy_requirements',
  'venv_check',
  'venv_create',
  'pip_upgrade',
  'pip_install',
  'verify',
  'ready',
  'done',
  'error',
]);

export type BootstrapView = {
  mark: 'done' | 'failed' | 'running';
  detail: string | null; // null: the page's "preparing" text
  percent: number;
  // The step's dictionary key, or the raw text of a step without one ("—" when empty).
  phase: { key: string } | { raw: string };
};

export function bootstrapView(status: BootstrapStatus): BootstrapView {
  let percent = 0;
  if (status.percent !== null && status.percent <= 100) percent = Math.max(status.percent, 0);
  else if (status.finished && status.success) percent = 100;
  return {
    mark: !status.finished ? 'running' : status.success ? 'done' : 'failed',
    detail: status.detail === '' ? null : status.detail,
    percent,
    phase: KNOWN_PHASES.has(status.phase)
      ? { key: `onboarding.mlx.phases.${status.phase}` }
      : { raw: status.phase === '' ? '—' : status.phase },
  };
}
