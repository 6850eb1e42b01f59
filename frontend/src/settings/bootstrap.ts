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

export type BootstrapView = {
  mark: 'done' | 'failed' | 'running';
  detail: string | null; // null: the page's "preparing" text
  percent: number;
  phase: string; // "—" when the phase is empty
};

export function bootstrapView(status: BootstrapStatus): BootstrapView {
  let percent = 0;
  if (status.percent !== null && status.percent <= 100) percent = Math.max(status.percent, 0);
  else if (status.finished && status.success) percent = 100;
  return {
    mark: !status.finished ? 'running' : status.success ? 'done' : 'failed',
    detail: status.detail === '' ? null : status.detail,
    percent,
    phase: status.phase === '' ? '—' : status.phase,
  };
}
