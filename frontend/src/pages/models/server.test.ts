import { describe, expect, it } from 'vitest';

import { displayName, loadableModels, loadedModelRows } from './displayName';
import { type LocalServerStatus, activeKeyCount, apiAddresses, inferenceBackend, initialApiAddress, parsePort, sampleRequestLine } from './server';

function status(change: Partial<LocalServerStatus> = {}): LocalServerStatus {
  return {
    running: true,
    bindHost: '127.0.0.1',
    port: 8080,
    baseUrl: 'http://127.0.0.1:8080/v1',
    serverUrl: 'http://127.0.0.1:8080',
    loopbackBaseUrl: 'http://127.0.0.1:8080/v1',
    lanIpv4: [],
    ...change,
  };
}

describe('local API addresses', () => {
  it('lists the default, loopback and LAN addresses, dropping duplicates', () => {
    const list = apiAddresses(status({ bindHost: '0.0.0.0', lanIpv4: ['192.168.1.20', '10.0.0.5', '192.168.1.20'] }));
    expect(list).toEqual([
      { url: 'http://127.0.0.1:8080', label: { key: 'app.models.api.addrDefault' } },
      { url: 'http://127.0.0.1:8080/v1', label: { key: 'app.models.api.addrLoopback' } },
      { url: 'http://192.168.1.20:8080', label: { key: 'app.models.api.addrLan', params: { ip: '192.168.1.20' } } },
      { url: 'http://10.0.0.5:8080', label: { key: 'app.models.api.addrLan', params: { ip: '10.0.0.5' } } },
    ]);
  });

  it('lists no LAN address for a server bound to the loopback, where none would answer', () => {
    expect(apiAddresses(status({ lanIpv4: ['192.168.1.20'] })).map((a) => a.url)).toEqual([
      'http://127.0.0.1:8080',
      'http://127.0.0.1:8080/v1',
    ]);
  });

  it.each([
    { name: 'a LAN-wide server with an address', change: { bindHost: '0.0.0.0', lanIpv4: ['10.0.0.5', '10.0.0.6'] }, url: 'http://10.0.0.5:8080' },
    { name: 'a LAN-wide server without one', change: { bindHost: '0.0.0.0' }, url: 'http://127.0.0.1:8080' },
    { name: 'a loopback server with LAN addresses', change: { lanIpv4: ['10.0.0.5'] }, url: 'http://127.0.0.1:8080' },
  ])('first shows $name at $url', ({ change, url }) => {
    expect(initialApiAddress(status(change))).toBe(url);
  });

  it.each([
    ['8080', 8080],
    [' 1 ', 1],
    ['65535', 65535],
    ['0', null],
    ['65536', null],
    ['80.5', null],
    ['-1', null],
    ['1e3', null],
    ['', null],
  ])('port %j → %j', (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it.each([
    ['official', 'official'],
    ['legacy', 'legacy'],
    ['OFFICIAL', 'legacy'],
    [null, 'legacy'],
  ])('backend preference %j shows %s', (raw, shown) => {
    expect(inferenceBackend(raw)).toBe(shown);
  });

  it('counts only active keys', () => {
    expect(activeKeyCount([{ status: 'active' }, { status: 'revoked' }, { status: 'active' }, {}])).toBe(2);
  });
});

describe('sample request line', () => {
  it('targets the running server', () => {
    const line = sampleRequestLine('org/tiny', status({ baseUrl: 'http://127.0.0.1:9000/v1' }));
    expect(line).toContain(`curl 'http://127.0.0.1:9000/v1/chat/completions'`);
    expect(line).toContain(`Bearer <YOUR_API_KEY>`);
    expect(line).toContain(`-d '{"model":"org/tiny","messages":[{"role":"user","content":"Hello"}],"max_tokens":64}'`);
  });

  it('targets the configured port while the server is stopped, and waits for the status to know it', () => {
    expect(sampleRequestLine('m', status({ running: false, baseUrl: 'http://127.0.0.1:28600/v1', loopbackBaseUrl: 'http://127.0.0.1:28600/v1' }))).toContain(
      `curl 'http://127.0.0.1:28600/v1/chat/completions'`,
    );
    expect(sampleRequestLine('m', null)).toBeNull();
  });

  it('keeps a quote in the model id inside the shell word', () => {
    expect(sampleRequestLine("it's", status())).toContain(`-d '{"model":"it'\\''s",`);
  });
});

describe('display names', () => {
  const models = [
    { id: 'org/qwen#q4.gguf', name: 'Qwen Q4', hf_repo: 'org/qwen' },
    { id: 'org/llama', name: 'Llama' },
    { id: 'org/beta', name: 'Beta' },
    { id: 'BAAI/bge-small-en-v1.5', name: 'bge-small-en-v1.5', architecture: 'embedding' },
  ];

  it.each([
    { id: 'org/llama', variants: false, name: 'Llama' },
    { id: 'org/qwen', variants: false, name: 'Qwen Q4' },
    { id: 'org/llama#x.gguf', variants: false, name: 'org/llama#x.gguf' },
    { id: 'org/llama#x.gguf', variants: true, name: 'Llama' },
    { id: 'org/llamas', variants: true, name: 'org/llamas' },
    { id: 'other/model', variants: true, name: 'other/model' },
  ])('$id (variants $variants) → $name', ({ id, variants, name }) => {
    expect(displayName(id, models, variants)).toBe(name);
  });

  it('lists loaded models and the load menu by display name', () => {
    expect(loadedModelRows(['org/llama', 'zz/unknown', 'org/qwen'], models).map((r) => [r.name, r.model?.id ?? null])).toEqual([
      ['Llama', 'org/llama'],
      ['Qwen Q4', 'org/qwen#q4.gguf'],
      ['zz/unknown', null],
    ]);
    expect(loadableModels(models, ['org/llama']).map((m) => m.name)).toEqual(['Beta', 'Qwen Q4']);
  });
});
