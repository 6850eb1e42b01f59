// The edit-limits and create forms of the API-keys page: pre-filling,
// checks with their refusal keys, and the arguments sent to the core.

import type { ApiKey } from './keys';

export const DEFAULT_RATE_LIMIT = 100;
const DAY_SECONDS = 86400;

export interface LimitsForm {
  quotaMaxRequests: string;
  quotaMaxInputTokens: string;
  quotaMaxOutputTokens: string;
  expiresInDays: string;
  rateLimit: string;
}

function quotaField(value: number | undefined): string {
  return value !== undefined && value > 0 ? String(value) : '';
}

/**
 * The edit panel's fields for a key. The expiry shows the days left; "0"
 * means the key never expires. A key whose expiry has already passed gets
 * a blank field (no change): 0 would make the lapsed key permanent.
 */
export function limitsFormFor(key: ApiKey, nowSec: number): LimitsForm {
  let expiresInDays = '0';
  if (key.expires_at !== null) {
    const daysLeft = Math.ceil((key.expires_at - nowSec) / DAY_SECONDS);
    expiresInDays = daysLeft > 0 ? String(daysLeft) : '';
  }
  return {
    quotaMaxRequests: quotaField(key.quota_max_requests),
    quotaMaxInputTokens: quotaField(key.quota_max_input_tokens),
    quotaMaxOutputTokens: quotaField(key.quota_max_output_tokens),
    expiresInDays,
    rateLimit: String(key.rate_limit > 0 ? key.rate_limit : DEFAULT_RATE_LIMIT),
  };
}

/** A whole decimal number of at least `min`, or null (blank, signs, decimals, exponents). */
function wholeAtLeast(text: string, min: number): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isSafeInteger(value) && value >= min ? value : null;
}

type Checked<T> = { ok: true; value: T } | { ok: false; refusal: string };

/** Blank gives null; anything else must be a whole number of at least `min`. */
function optionalWhole(text: string, min: number, refusal: string): Checked<number | null> {
  if (text.trim() === '') return { ok: true, value: null };
  const value = wholeAtLeast(text, min);
  return value === null ? { ok: false, refusal } : { ok: true, value };
}

export interface Quotas {
  quotaMaxRequests: number | null;
  quotaMaxInputTokens: number | null;
  quotaMaxOutputTokens: number | null;
}

function checkQuotas(form: Pick<LimitsForm, keyof Quotas>): Checked<Quotas> {
  const fields = ['quotaMaxRequests', 'quotaMaxInputTokens', 'quotaMaxOutputTokens'] as const;
  const quotas: Quotas = { quotaMaxRequests: null, quotaMaxInputTokens: null, quotaMaxOutputTokens: null };
  for (const field of fields) {
    const checked = optionalWhole(form[field], 1, 'apikeys.err.quota');
    if (!checked.ok) return checked;
    quotas[field] = checked.value;
  }
  return { ok: true, value: quotas };
}

export interface LimitsUpdate extends Quotas {
  rateLimit: number;
  expiresInDaysUpdate?: number;
}

/** Arguments of `update_api_key_quota` (without the key id), or the refusal key. */
export function checkLimits(form: LimitsForm): Checked<LimitsUpdate> {
  const quotas = checkQuotas(form);
  if (!quotas.ok) return quotas;
  const expiry = optionalWhole(form.expiresInDays, 0, 'apikeys.err.expiry');
  if (!expiry.ok) return expiry;
  const rateLimit = wholeAtLeast(form.rateLimit, 1);
  if (rateLimit === null) return { ok: false, refusal: 'apikeys.err.rate' };
  const update: LimitsUpdate = { ...quotas.value, rateLimit };
  if (expiry.value !== null) update.expiresInDaysUpdate = expiry.value;
  return { ok: true, value: update };
}

export interface CreateForm {
  name: string;
  description: string;
  permissions: string[];
  scope: 'all' | 'selected';
  selectedModels: string[];
  rateLimit: string;
  quotaMaxRequests: string;
  quotaMaxInputTokens: string;
  quotaMaxOutputTokens: string;
  expiresInDays: string;
}

export const DEFAULT_CREATE_FORM: CreateForm = {
  name: '',
  description: '',
  permissions: ['inference'],
  scope: 'all',
  selectedModels: [],
  rateLimit: String(DEFAULT_RATE_LIMIT),
  quotaMaxRequests: '',
  quotaMaxInputTokens: '',
  quotaMaxOutputTokens: '',
  expiresInDays: '',
};

export interface CreateArgs extends Quotas {
  name: string;
  permissions: string[];
  expiresInDays: number | null;
  rateLimit: number;
  allowedModels: string[];
  description: string | null;
}

/** Arguments of `generate_api_key`, or the refusal key. */
export function checkCreate(form: CreateForm): Checked<CreateArgs> {
  const name = form.name.trim();
  if (name === '') return { ok: false, refusal: 'apikeys.err.name' };
  if (form.scope === 'selected' && form.selectedModels.length === 0) return { ok: false, refusal: 'apikeys.err.noModel' };
  // A rate left blank or at 0 takes the default; anything else must be whole.
  const rateText = form.rateLimit.trim();
  let rateLimit = DEFAULT_RATE_LIMIT;
  if (rateText !== '' && !/^0+$/.test(rateText)) {
    const rate = wholeAtLeast(rateText, 1);
    if (rate === null) return { ok: false, refusal: 'apikeys.err.rate' };
    rateLimit = rate;
  }
  const quotas = checkQuotas(form);
  if (!quotas.ok) return quotas;
  const expiry = optionalWhole(form.expiresInDays, 0, 'apikeys.err.expiryCreate');
  if (!expiry.ok) return expiry;
  return {
    ok: true,
    value: {
      name,
      permissions: [...form.permissions],
      expiresInDays: expiry.value,
      rateLimit,
      allowedModels: form.scope === 'all' ? [] : [...form.selectedModels],
      description: form.description.trim() === '' ? null : form.description.trim(),
      ...quotas.value,
    },
  };
}

/** Models offered for a restricted key: the local ones, else the catalogue's. */
export function scopeModelIds(localModels: readonly { id: string }[], catalogModels: readonly { id: string }[]): string[] {
  return (localModels.length > 0 ? localModels : catalogModels).map((m) => m.id);
}
