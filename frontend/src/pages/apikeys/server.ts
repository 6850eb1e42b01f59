// The local API server block: the port check and the addresses it lists.

export const PORT_REFUSAL = 'apikeys.err.port';

/** A whole port 1 … 65535 from the entry, or null. */
export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

export interface LocalServerStatus {
  running?: boolean;
  bindHost?: string;
  port?: number;
  baseUrl?: string;
  serverUrl?: string;
  lanIpv4?: string[];
  authRequired?: boolean;
}

export interface ServerLinks {
  baseUrl: string;
  lanBaseUrls: string[];
  health: string;
  jsonHealth: string;
  openapi: string;
}

export const LAN_BIND_HOST = '0.0.0.0';

export function serverLinks(status: LocalServerStatus): ServerLinks {
  const port = typeof status.port === 'number' ? status.port : 0;
  const server = status.serverUrl ?? `http://127.0.0.1:${port}`;
  const lan = status.bindHost === LAN_BIND_HOST ? (status.lanIpv4 ?? []) : [];
  return {
    baseUrl: status.baseUrl ?? `${server}/v1`,
    lanBaseUrls: lan.map((address) => `http://${address}:${port}/v1`),
    health: `${server}/health`,
    jsonHealth: `${server}/api/v1/health`,
    openapi: `${server}/openapi.json`,
  };
}

/** Choosing LAN asks first unless the server is already bound there. */
export function needsLanConfirmation(currentBindHost: string | undefined, chosen: string): boolean {
  return chosen === LAN_BIND_HOST && currentBindHost !== LAN_BIND_HOST;
}
