import { describe, expect, it } from 'vitest';
import { keyLabel, maskSecret, normalizeApiKey, requestUsageText, tokenUsageText, type ApiKey } from './keys';
import { DEFAULT_CREATE_FORM, checkCreate, checkLimits, limitsFormFor, scopeModelIds, type LimitsForm } from './forms';
import { needsLanConfirmation, parsePort, serverLinks } from './server';

const NOW = 1_800_000_000;
const DAY = 86400;

function key(overrides: Record<string, unknown> = {}): ApiKey {
  return normalizeApiKey({
    key_id: '0123456789abcdef0123456789abcdef',
    name: 'ci',
    permissions: ['inference'],
    status: 'active',
    created_at: NOW - DAY,
    expires_at: null,
    rate_limit: 60,
    allowed_models: [],
    quota_max_requests: null,
    ...overrides,
  });
}

describe('listed keys', () => {
  it('normalises absent figures and drops null quotas', () => {
    const k = key({ usage_count: undefined, description: null });
    expect(k).toMatchObject({ usage_count: 0, usage_input_tokens: 0, usage_output_tokens: 0, description: '', expires_at: null });
    expect('quota_max_requests' in k).toBe(false);
  });

  it('labels a key by prefix and id, never by secret', () => {
    expect(keyLabel(key())).toBe('sk-01234567…');
  });

  it('shows usage against its quota or as unlimited', () => {
    expect(requestUsageText(key({ usage_count: 3, quota_max_requests: 10 }))).toEqual({ key: 'apikeys.usageOfQuota', params: { u: 3, q: 10 } });
    expect(requestUsageText(key({ usage_count: 3 }))).toEqual({ key: 'apikeys.usageUnlimited', params: { u: 3 } });
    expect(tokenUsageText(120, 500)).toBe('120 / 500');
    expect(tokenUsageText(120, undefined)).toBe('120');
  });

  it('masks a secret down to its prefix', () => {
    const secret = 'sk-0123456789abcdef0123456789abcdef';
    const masked = maskSecret(secret);
    expect(masked.startsWith('sk-')).toBe(true);
    expect(masked).not.toContain('0123');
  });
});

describe('edit limits pre-fill', () => {
  it.each([
    ['no expiry reads 0 (never)', null, '0'],
    ['expires in 36 hours: 2 days left', NOW + 36 * 3600, '2'],
    ['expires in exactly 3 days', NOW + 3 * DAY, '3'],
    ['expired an hour ago: blank, not 0', NOW - 3600, ''],
    ['expires this very second: blank', NOW, ''],
  ])('%s', (_name, expiresAt, field) => {
    expect(limitsFormFor(key({ expires_at: expiresAt }), NOW).expiresInDays).toBe(field);
  });

  it('leaves quotas blank when not positive and defaults a zero rate to 100', () => {
    const form = limitsFormFor(key({ quota_max_requests: 0, quota_max_input_tokens: 5000, rate_limit: 0 }), NOW);
    expect(form).toEqual({ quotaMaxRequests: '', quotaMaxInputTokens: '5000', quotaMaxOutputTokens: '', expiresInDays: '0', rateLimit: '100' });
  });

  it('sends no expiry change for a lapsed key edited as pre-filled', () => {
    const form = limitsFormFor(key({ expires_at: NOW - DAY }), NOW);
    const checked = checkLimits({ ...form, quotaMaxRequests: '5' });
    expect(checked.ok && 'expiresInDaysUpdate' in checked.value).toBe(false);
  });
});

describe('edit limits checks', () => {
  const form: LimitsForm = { quotaMaxRequests: '', quotaMaxInputTokens: '', quotaMaxOutputTokens: '', expiresInDays: '', rateLimit: '100' };

  it.each([
    ['quota of 2.5', { quotaMaxRequests: '2.5' }, 'apikeys.err.quota'],
    ['quota of 0', { quotaMaxOutputTokens: '0' }, 'apikeys.err.quota'],
    ['negative quota', { quotaMaxInputTokens: '-4' }, 'apikeys.err.quota'],
    ['quota in exponent form', { quotaMaxRequests: '1e3' }, 'apikeys.err.quota'],
    ['negative expiry', { expiresInDays: '-1' }, 'apikeys.err.expiry'],
    ['fractional expiry', { expiresInDays: '1.5' }, 'apikeys.err.expiry'],
    ['blank rate', { rateLimit: ' ' }, 'apikeys.err.rate'],
    ['zero rate', { rateLimit: '0' }, 'apikeys.err.rate'],
    ['fractional rate', { rateLimit: '2.5' }, 'apikeys.err.rate'],
    ['rate with text', { rateLimit: '60/min' }, 'apikeys.err.rate'],
  ])('refuses %s', (_name, change, refusal) => {
    expect(checkLimits({ ...form, ...change })).toEqual({ ok: false, refusal });
  });

  it.each([
    ['blank expiry sends no update', '', undefined],
    ['0 sends 0 (never expires)', '0', 0],
    ['days are sent as given', ' 30 ', 30],
  ])('%s', (_name, expiry, update) => {
    const checked = checkLimits({ ...form, expiresInDays: expiry });
    expect(checked.ok).toBe(true);
    if (!checked.ok) return;
    expect('expiresInDaysUpdate' in checked.value).toBe(update !== undefined);
    expect(checked.value.expiresInDaysUpdate).toBe(update);
  });

  it('sends blank quotas as null and the others as numbers', () => {
    expect(checkLimits({ ...form, quotaMaxRequests: ' 7 ', rateLimit: '30' })).toEqual({
      ok: true,
      value: { quotaMaxRequests: 7, quotaMaxInputTokens: null, quotaMaxOutputTokens: null, rateLimit: 30 },
    });
  });
});

describe('create checks', () => {
  it.each([
    ['a nameless key', { name: '   ' }, 'apikeys.err.name'],
    ['a key restricted to no model', { name: 'ci', scope: 'selected' as const, selectedModels: [] }, 'apikeys.err.noModel'],
    ['a fractional rate', { name: 'ci', rateLimit: '1.5' }, 'apikeys.err.rate'],
    ['a negative rate', { name: 'ci', rateLimit: '-3' }, 'apikeys.err.rate'],
    ['a quota of 2.5', { name: 'ci', quotaMaxInputTokens: '2.5' }, 'apikeys.err.quota'],
    ['a negative expiry', { name: 'ci', expiresInDays: '-2' }, 'apikeys.err.expiryCreate'],
  ])('refuses %s', (_name, change, refusal) => {
    expect(checkCreate({ ...DEFAULT_CREATE_FORM, ...change })).toEqual({ ok: false, refusal });
  });

  it('sends the defaults of a named key', () => {
    expect(checkCreate({ ...DEFAULT_CREATE_FORM, name: '  ci bot ' })).toEqual({
      ok: true,
      value: {
        name: 'ci bot',
        permissions: ['inference'],
        expiresInDays: null,
        rateLimit: 100,
        allowedModels: [],
        description: null,
        quotaMaxRequests: null,
        quotaMaxInputTokens: null,
        quotaMaxOutputTokens: null,
      },
    });
  });

  it('sends the chosen models only for a restricted scope, and a zero rate as 100', () => {
    const restricted = checkCreate({ ...DEFAULT_CREATE_FORM, name: 'a', scope: 'selected', selectedModels: ['m1'], rateLimit: '0', expiresInDays: '0' });
    expect(restricted).toMatchObject({ ok: true, value: { allowedModels: ['m1'], rateLimit: 100, expiresInDays: 0 } });
    const all = checkCreate({ ...DEFAULT_CREATE_FORM, name: 'a', scope: 'all', selectedModels: ['m1'] });
    expect(all).toMatchObject({ ok: true, value: { allowedModels: [] } });
  });

  it('offers local models, else the catalogue', () => {
    expect(scopeModelIds([{ id: 'local' }], [{ id: 'cat' }])).toEqual(['local']);
    expect(scopeModelIds([], [{ id: 'cat' }])).toEqual(['cat']);
  });
});

describe('local server block', () => {
  it.each([
    ['8080', 8080],
    [' 1 ', 1],
    ['65535', 65535],
    ['0', null],
    ['65536', null],
    ['-1', null],
    ['80.5', null],
    ['', null],
    ['http', null],
  ])('port %j reads %s', (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it('lists LAN addresses only when bound to every interface', () => {
    const status = { running: true, port: 8080, baseUrl: 'http://127.0.0.1:8080/v1', serverUrl: 'http://127.0.0.1:8080', lanIpv4: ['192.168.1.5', '10.0.0.2'] };
    expect(serverLinks({ ...status, bindHost: '0.0.0.0' })).toEqual({
      baseUrl: 'http://127.0.0.1:8080/v1',
      lanBaseUrls: ['http://192.168.1.5:8080/v1', 'http://10.0.0.2:8080/v1'],
      health: 'http://127.0.0.1:8080/health',
      jsonHealth: 'http://127.0.0.1:8080/api/v1/health',
      openapi: 'http://127.0.0.1:8080/openapi.json',
    });
    expect(serverLinks({ ...status, bindHost: '127.0.0.1' }).lanBaseUrls).toEqual([]);
  });

  it.each([
    ['127.0.0.1', '0.0.0.0', true],
    ['0.0.0.0', '0.0.0.0', false],
    ['0.0.0.0', '127.0.0.1', false],
  ])('from %s to %s asks first: %s', (current, chosen, asks) => {
    expect(needsLanConfirmation(current, chosen)).toBe(asks);
  });
});
