// API keys as the page lists them, normalised from `list_api_keys`.

export const KEY_PREFIX = 'sk-';

export const PERMISSIONS = ['inference', 'modelmanagement', 'training', 'cachemanagement', 'systemconfig', 'fullaccess'] as const;
export type Permission = (typeof PERMISSIONS)[number];

export interface ApiKey {
  key_id: string;
  name: string;
  description: string;
  status: string;
  permissions: string[];
  rate_limit: number;
  allowed_models: string[];
  created_at: number | null;
  expires_at: number | null;
  updated_at: number | null;
  usage_count: number;
  usage_input_tokens: number;
  usage_output_tokens: number;
  quota_max_requests?: number;
  quota_max_input_tokens?: number;
  quota_max_output_tokens?: number;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

export function normalizeApiKey(raw: Record<string, unknown>): ApiKey {
  const key: ApiKey = {
    key_id: text(raw.key_id),
    name: text(raw.name),
    description: text(raw.description),
    status: text(raw.status),
    permissions: texts(raw.permissions),
    rate_limit: num(raw.rate_limit) ?? 0,
    allowed_models: texts(raw.allowed_models),
    created_at: num(raw.created_at),
    expires_at: num(raw.expires_at),
    updated_at: num(raw.updated_at),
    usage_count: num(raw.usage_count) ?? 0,
    usage_input_tokens: num(raw.usage_input_tokens) ?? 0,
    usage_output_tokens: num(raw.usage_output_tokens) ?? 0,
  };
  for (const quota of ['quota_max_requests', 'quota_max_input_tokens', 'quota_max_output_tokens'] as const) {
    const value = num(raw[quota]);
    if (value !== null) key[quota] = value;
  }
  return key;
}

/** The key prefix followed by the first 8 characters of the id and "…". */
export function keyLabel(key: Pick<ApiKey, 'key_id'>): string {
  return `${KEY_PREFIX}${key.key_id.slice(0, 8)}…`;
}

export interface TextRef {
  key: string;
  params?: Record<string, string | number>;
}

/** "{u} / {q} 次" with a request quota, else "{u} 次（总上限不限）". */
export function requestUsageText(key: ApiKey): TextRef {
  return key.quota_max_requests !== undefined
    ? { key: 'apikeys.usageOfQuota', params: { u: key.usage_count, q: key.quota_max_requests } }
    : { key: 'apikeys.usageUnlimited', params: { u: key.usage_count } };
}

/** Token usage as "{u} / {q}" or "{u}". */
export function tokenUsageText(used: number, quota: number | undefined): string {
  return quota !== undefined ? `${used} / ${quota}` : `${used}`;
}

export function permissionLabelKey(permission: string): string {
  return `apikeys.perm.${permission}`;
}

/** A new secret masked as its prefix and dots. */
export function maskSecret(secret: string): string {
  const prefix = secret.startsWith(KEY_PREFIX) ? KEY_PREFIX : '';
  return prefix + '•'.repeat(Math.max(8, secret.length - prefix.length));
}
