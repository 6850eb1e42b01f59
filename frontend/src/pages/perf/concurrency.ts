// Concurrency hint shown under a load-test report: how many concurrent users
// this machine served comfortably in the run just measured.

export type LoadVerdict = 'fail' | 'stress' | 'ok' | 'moderate';

export interface ConcurrencyReport {
  configuredConcurrency?: number | null;
  failedRequests?: number | null;
  successfulRequests?: number | null;
  latencyMsP50?: number | null;
  latencyMsP95?: number | null;
}

export interface ConcurrencyHint {
  verdict: LoadVerdict;
  users: number;
  key: string;
  params: { n: number };
}

const HINT_KEYS: Record<LoadVerdict, string> = {
  fail: 'perf.recommendFail',
  stress: 'perf.recommendStress',
  ok: 'perf.recommendOk',
  moderate: 'perf.recommendModerate',
};

function finite(value: number | null | undefined): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function concurrencyHint(report: ConcurrencyReport): ConcurrencyHint {
  const c = Math.max(1, finite(report.configuredConcurrency));
  const p50 = finite(report.latencyMsP50);
  const p95 = finite(report.latencyMsP95);
  const ratio = p50 > 0 ? p95 / p50 : 0;

  let verdict: LoadVerdict;
  let users: number;
  if (finite(report.failedRequests) > 0) {
    verdict = 'fail';
    users = Math.max(1, Math.floor(c / 2));
  } else if (ratio >= 2.5 && p95 >= 2000) {
    verdict = 'stress';
    users = Math.ceil((3 * c) / 4);
  } else if (ratio <= 2 && finite(report.successfulRequests) >= 1) {
    verdict = 'ok';
    users = c;
  } else {
    verdict = 'moderate';
    users = Math.max(1, Math.ceil((85 * c) / 100));
  }
  return { verdict, users, key: HINT_KEYS[verdict], params: { n: users } };
}
