// Rules of the remote-access page: the state shown before the first answer,
// the HTTPS port entry, the saved configuration and the public base URL.

import { parsePort } from '../apikeys/server';

export const DEFAULT_HTTPS_PORT = 8443;

export interface RemoteConfig {
  domain: string;
  acmeEmail: string;
  useStaging: boolean;
  autoRenew: boolean;
  httpsPort: number;
  enabled: boolean;
}

export interface RemoteCertificate {
  issuer: string;
  subject: string;
  notAfter: string;
  daysRemaining: number;
  isValid: boolean;
}

export interface RemoteStatus {
  config: RemoteConfig;
  certificate: RemoteCertificate | null;
  httpsRunning: boolean;
  dnsIpv4: string[];
  publicIpv4: string | null;
  lastError: string | null;
  lastIssuedAt: number | null;
  acmeInProgress: boolean;
  /** Why the stored settings file could not be read whole; null when it could. */
  configReadError: string | null;
}

export const INITIAL_REMOTE_STATUS: RemoteStatus = {
  config: { domain: '', acmeEmail: '', useStaging: true, autoRenew: true, httpsPort: DEFAULT_HTTPS_PORT, enabled: false },
  certificate: null,
  httpsRunning: false,
  dnsIpv4: [],
  publicIpv4: null,
  lastError: null,
  lastIssuedAt: null,
  acmeInProgress: false,
  configReadError: null,
};

/**
 * The HTTPS port field: an entry that does not read as a number becomes
 * 8443; a number outside 1 … 65535 (or not whole) is refused.
 */
export function httpsPortEntry(text: string): { port: number } | { refusal: string } {
  const trimmed = text.trim();
  if (trimmed === '' || Number.isNaN(Number(trimmed))) return { port: DEFAULT_HTTPS_PORT };
  const port = parsePort(trimmed);
  return port === null ? { refusal: 'remote.err.port' } : { port };
}

/** All six fields for "保存配置"; a port that is not a valid number falls back to 8443. */
export function configPayload(config: RemoteConfig): RemoteConfig {
  const port = Number.isInteger(config.httpsPort) && config.httpsPort >= 1 && config.httpsPort <= 65535 ? config.httpsPort : DEFAULT_HTTPS_PORT;
  return {
    domain: config.domain.trim(),
    acmeEmail: config.acmeEmail.trim(),
    useStaging: config.useStaging,
    autoRenew: config.autoRenew,
    httpsPort: port,
    enabled: config.enabled,
  };
}

/** The bare host of a domain entry: no scheme, nothing from the first "/". */
export function bareHost(domain: string): string {
  const withoutScheme = domain.trim().replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  const slash = withoutScheme.indexOf('/');
  return (slash >= 0 ? withoutScheme.slice(0, slash) : withoutScheme).trim();
}

/** "https://" + host + ":" + port + "/v1", or null while no domain or port is set. */
export function publicBaseUrl(domain: string, port: number | null): string | null {
  const host = bareHost(domain);
  if (host === '' || port === null || !Number.isInteger(port) || port < 1 || port > 65535) return null;
  return `https://${host}:${port}/v1`;
}

/** Addresses joined by ", ", or "—" when there are none. */
export function addressesText(addresses: readonly string[] | string | null | undefined): string {
  const list = typeof addresses === 'string' ? [addresses] : (addresses ?? []);
  const shown = list.filter((a) => a.trim() !== '');
  return shown.length > 0 ? shown.join(', ') : '—';
}
