// The local API bar and the server settings dialog: the reachable addresses,
// the port check, the backend choice and the sample request line.

import { isRecord } from '../../api/json';
import { LAN_BIND_HOST } from '../apikeys/server';

export interface LocalServerStatus {
  running: boolean;
  bindHost: string;
  port: number;
  baseUrl: string;
  serverUrl: string;
  loopbackBaseUrl: string;
  lanIpv4: string[];
  authRequired?: boolean;
}

// The status answer, with defaults for what it leaves out.
export function localServerStatus(raw: unknown): LocalServerStatus | null {
  if (!isRecord(raw)) return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    running: raw.running === true,
    bindHost: text(raw.bindHost),
    port: typeof raw.port === 'number' ? raw.port : 0,
    baseUrl: text(raw.baseUrl),
    serverUrl: text(raw.serverUrl),
    loopbackBaseUrl: text(raw.loopbackBaseUrl),
    lanIpv4: Array.isArray(raw.lanIpv4) ? raw.lanIpv4.filter((ip): ip is string => typeof ip === 'string') : [],
    authRequired: raw.authRequired === true,
  };
}

export interface ApiAddress {
  url: string;
  label: { key: string; params?: Record<string, string> };
}

// The addresses that answer: LAN addresses only while the server listens on
// every interface (bound to 127.0.0.1 they refuse connections).
export function apiAddresses(status: LocalServerStatus): ApiAddress[] {
  const lan = status.bindHost === LAN_BIND_HOST ? status.lanIpv4 : [];
  const candidates: ApiAddress[] = [
    { url: status.serverUrl, label: { key: 'app.models.api.addrDefault' } },
    { url: status.loopbackBaseUrl, label: { key: 'app.models.api.addrLoopback' } },
    ...lan.map((ip) => ({ url: `http://${ip}:${status.port}`, label: { key: 'app.models.api.addrLan', params: { ip } } })),
  ];
  const seen = new Set<string>();
  return candidates.filter((a) => {
    if (!a.url || seen.has(a.url)) return false;
    seen.add(a.url);
    return true;
  });
}

// The address shown before the list has been built: the first LAN address of
// a server listening on every interface, else the default address.
export function initialApiAddress(status: LocalServerStatus): string {
  if (status.bindHost === LAN_BIND_HOST && status.lanIpv4.length > 0) return `http://${status.lanIpv4[0]}:${status.port}`;
  return status.serverUrl;
}

// A port typed into the dialog: the API-keys page's check.
export { parsePort } from '../apikeys/server';

export type InferenceBackend = 'legacy' | 'official';

export function inferenceBackend(raw: unknown): InferenceBackend {
  return raw === 'official' ? 'official' : 'legacy';
}

export function activeKeyCount(keys: ReadonlyArray<{ status?: unknown }>): number {
  return keys.filter((k) => k.status === 'active').length;
}

function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// A command line that sends a one-message chat request to the server at its
// configured address, running or not (the address a start will listen on);
// null until the status has been read, as no address is known then.
export function sampleRequestLine(modelId: string, status: Pick<LocalServerStatus, 'baseUrl' | 'loopbackBaseUrl'> | null): string | null {
  const configured = status?.baseUrl || status?.loopbackBaseUrl;
  if (!configured) return null;
  const base = configured.replace(/\/+$/, '');
  const body = JSON.stringify({ model: modelId, messages: [{ role: 'user', content: 'Hello' }], max_tokens: 64 });
  return [
    `curl ${shellQuote(`${base}/chat/completions`)}`,
    `-H 'Content-Type: application/json'`,
    `-H 'Authorization: Bearer <YOUR_API_KEY>'`,
    `-d ${shellQuote(body)}`,
  ].join(' \\\n  ');
}
