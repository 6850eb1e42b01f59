import { describe, expect, it } from 'vitest';
import { INITIAL_REMOTE_STATUS, addressesText, configPayload, httpsPortEntry, publicBaseUrl } from './remote';

describe('public base URL', () => {
  it.each([
    ['bare domain', 'api.example.test', 8443, 'https://api.example.test:8443/v1'],
    ['domain with scheme and path', 'https://api.example.test/v1/chat?x=1', 9443, 'https://api.example.test:9443/v1'],
    ['upper-case http scheme and surrounding blanks', '  HTTP://api.example.test/ ', 443, 'https://api.example.test:443/v1'],
    ['path without scheme', 'api.example.test/some/path', 8443, 'https://api.example.test:8443/v1'],
    ['no domain', '   ', 8443, null],
    ['scheme only', 'https://', 8443, null],
    ['no port', 'api.example.test', null, null],
    ['port out of range', 'api.example.test', 70000, null],
  ])('%s', (_name, domain, port, url) => {
    expect(publicBaseUrl(domain, port)).toBe(url);
  });
});

describe('HTTPS port entry', () => {
  it.each([
    ['9443', { port: 9443 }],
    ['', { port: 8443 }],
    ['port', { port: 8443 }],
    ['0', { refusal: 'remote.err.port' }],
    ['65536', { refusal: 'remote.err.port' }],
    ['-443', { refusal: 'remote.err.port' }],
    ['443.5', { refusal: 'remote.err.port' }],
  ])('%j', (text, result) => {
    expect(httpsPortEntry(text)).toEqual(result);
  });
});

describe('saved configuration', () => {
  it('sends all six fields, trimmed, with 8443 for a port that is not valid', () => {
    const config = { ...INITIAL_REMOTE_STATUS.config, domain: ' api.example.test ', acmeEmail: ' ops@example.test', httpsPort: Number.NaN };
    expect(configPayload(config)).toEqual({
      domain: 'api.example.test',
      acmeEmail: 'ops@example.test',
      useStaging: true,
      autoRenew: true,
      httpsPort: 8443,
      enabled: false,
    });
  });

  it.each([
    [['203.0.113.7', '203.0.113.9'], '203.0.113.7, 203.0.113.9'],
    [[], '—'],
    [null, '—'],
    ['198.51.100.1', '198.51.100.1'],
  ])('addresses %j read %s', (addresses, text) => {
    expect(addressesText(addresses)).toBe(text);
  });
});
