// The command client against the core's own command table: every operation is
// called once on a recording transport, and each call must name a command the
// dev bridge knows, carry every required argument with its JSON kind, leave
// optional ones absent or null (or of their kind), and send nothing else.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { createServer } from 'vite';

import { runCases } from './support.mjs';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function camelCase(name) {
  return name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

const isInteger = (v, min, max) => Number.isInteger(v) && v >= min && v <= max;
const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// Whether a JSON value fits an argument kind of the command table.
const KIND_CHECKS = {
  text: (v) => typeof v === 'string',
  u32: (v) => isInteger(v, 0, 2 ** 32 - 1),
  u64: (v) => isInteger(v, 0, Number.MAX_SAFE_INTEGER),
  i64: (v) => isInteger(v, Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER),
  f64: (v) => typeof v === 'number' && Number.isFinite(v),
  bool: (v) => typeof v === 'boolean',
  'text list': (v) => Array.isArray(v) && v.every((e) => typeof e === 'string'),
  record: isObject,
  'record (map or sequence)': (v) => isObject(v) || Array.isArray(v),
  'any value': () => true,
  'record list': (v) => Array.isArray(v),
  channel: (v) => isObject(v) && Number.isInteger(v.__channel),
};

// What is wrong with one call (an empty list when nothing is).
function problems(spec, args) {
  const found = [];
  const wire = JSON.parse(JSON.stringify(args));
  const known = new Set(spec.args.map((a) => a.key));
  for (const key of Object.keys(wire)) if (!known.has(key)) found.push(`sends "${key}", which the command does not take`);
  for (const { key, kind, optional } of spec.args) {
    const value = wire[key];
    if (kind === 'shared state') {
      if (value !== undefined) found.push(`sends the shared state "${key}"`);
      continue;
    }
    const check = KIND_CHECKS[kind];
    assert.ok(check, `no check for the argument kind "${kind}"`);
    if (value === undefined || value === null) {
      if (!optional) found.push(`leaves out the required ${kind} "${key}"`);
    } else if (!check(value)) {
      found.push(`sends ${JSON.stringify(value)} as the ${kind} "${key}"`);
    }
  }
  return found;
}

const program = process.env.NORVIX_DEV_BRIDGE;
assert.ok(program, 'NORVIX_DEV_BRIDGE is not set');
const catalogue = new Map(
  JSON.parse(execFileSync(program, ['--print-catalogue'], { encoding: 'utf8' })).map((spec) => [spec.name, spec]),
);

const vite = await createServer({
  root: frontend,
  configFile: false,
  logLevel: 'error',
  appType: 'custom',
  server: { middlewareMode: true, hmr: false, watch: null },
  optimizeDeps: { noDiscovery: true, include: [] },
});

try {
  const { createClient } = await vite.ssrLoadModule('/src/api/client.ts');
  const { clientCalls } = await vite.ssrLoadModule('/src/api/clientCalls.ts');

  await runCases([
    [
      'every operation sends its command with the arguments the command table gives',
      async () => {
        const report = [];
        const operations = Object.keys(createClient(async () => null));
        for (const operation of operations) {
          const calls = [];
          const client = createClient(async (cmd, args) => {
            calls.push({ cmd, args });
            return null;
          });
          const call = clientCalls[operation];
          if (!call) {
            report.push(`${operation}: no call in clientCalls`);
            continue;
          }
          await call(client);
          if (calls.length !== 1) {
            report.push(`${operation}: made ${calls.length} calls`);
            continue;
          }
          const { cmd, args } = calls[0];
          const spec = catalogue.get(cmd);
          if (!spec) report.push(`${operation}: the core has no command "${cmd}"`);
          else if (camelCase(cmd) !== operation) report.push(`${operation}: calls "${cmd}"`);
          else for (const p of problems(spec, args)) report.push(`${operation} (${cmd}): ${p}`);
        }
        assert.deepEqual(report, []);
        const used = new Set(operations);
        // The 105 commands of the page's road, and the clearing of finished downloads.
        assert.equal(used.size, 106, `the client has ${used.size} operations`);
      },
    ],
    [
      'the check itself catches a wrong key, a wrong kind and a missing required argument',
      async () => {
        const spec = catalogue.get('create_download_task');
        assert.deepEqual(problems(spec, { modelId: 'm', preferredMirror: null }), []);
        assert.deepEqual(problems(spec, { modelID: 'm', quantization: 4 }), [
          'sends "modelID", which the command does not take',
          'leaves out the required text "modelId"',
          'sends 4 as the text "quantization"',
        ]);
      },
    ],
  ]);
} finally {
  await vite.close();
}
