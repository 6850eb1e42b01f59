// The fixture Hub of the browser tests (tests/support/download_fixture.py)
// and the generated tiny MLX model it serves.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(import.meta.dirname, '../..');

// The generated tiny model, made once per version of its generator.
export function tinyModelDir() {
  const python = process.env.NORVIX_TEST_PYTHON;
  const generator = path.join(root, 'tests/support/make_tiny_model.py');
  const key = crypto.createHash('sha256').update(fs.readFileSync(generator)).digest('hex').slice(0, 16);
  const dir = path.join(os.tmpdir(), `norvix-e2e-tiny-model-${key}`);
  if (!fs.existsSync(path.join(dir, 'config.json'))) {
    const made = spawnSync(python, [generator, dir], { env: { ...process.env, HF_HUB_OFFLINE: '1' }, encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
  }
  return dir;
}

// The fixture Hub on two loopback ports; it ends with this process.
// `control(route, body)` drives it; `endpoints` is the core's
// VESMAR_HUB_ENDPOINTS for it.
export async function startHub() {
  const python = process.env.NORVIX_TEST_PYTHON;
  const child = spawn(python, [path.join(root, 'tests/support/download_fixture.py'), '--hub'], { stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => child.kill());
  const first = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const [, port, mirror] = /^PORT (\d+) MIRROR (\d+)/.exec(first);
  const base = `http://127.0.0.1:${port}`;
  const control = async (route, body) => {
    const response = await fetch(`${base}/_control/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    assert.ok(response.ok, `${route}: ${response.status}`);
    return response.json();
  };
  const mirrorBase = `http://127.0.0.1:${mirror}`;
  return {
    stop: () => child.kill(),
    control,
    endpoints: JSON.stringify({ official: base, official_cdn: base, mirror: mirrorBase, mirror_cdn: mirrorBase, modelscope: 'http://127.0.0.1:9' }),
  };
}

// startCore's `env` for a core that downloads from this Hub and runs the
// real MLX worker scripts of the source tree, offline.
export function hubCoreEnv(hub) {
  return {
    VESMAR_HUB_ENDPOINTS: hub.endpoints,
    VESMAR_MLX_SCRIPT: path.join(root, 'resources/python/mlx_ipc_chat.py'),
    HF_HUB_OFFLINE: '1',
    VESMAR_HF_ENDPOINT: 'http://127.0.0.1:9',
    VESMAR_ACTIVATION_KV_SLACK_MB: '512',
  };
}

// Puts the tiny model on the Hub as `repo`; answers its files as
// {path, source}.
export async function publishTinyModel(hub, repo) {
  const dir = tinyModelDir();
  const files = fs.readdirSync(dir).map((name) => ({ path: name, source: path.join(dir, name) }));
  await hub.control('repo', { id: repo, library_name: 'mlx', tags: ['mlx', 'text-generation'], files });
  return files;
}
