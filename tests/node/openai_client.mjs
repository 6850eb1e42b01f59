// The official `openai` Node client against the local server with the tiny
// generated model. Run by the C++ test OpenAiClients (tests/server) with
// NORVIX_E2E_BASE_URL, NORVIX_E2E_API_KEY and NORVIX_E2E_MODEL set; the
// argument "queue-full" runs only the check that needs every admission
// place held, "official" only the chat and completion checks that hold for
// the official backend too, "embeddings" only the embeddings check, anything else runs the rest. Prints one line per check and
// "N passed, N failed"; exits non-zero when a check failed.
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const baseURL = process.env.NORVIX_E2E_BASE_URL;
const apiKey = process.env.NORVIX_E2E_API_KEY;
const model = process.env.NORVIX_E2E_MODEL;
const fullAnswer = 'w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11';
const messages = [{ role: 'user', content: 'say the words please' }];

// No retries: a refusal must reach the check as the server sent it.
const client = (key = apiKey) => new OpenAI({ baseURL, apiKey: key, maxRetries: 0, timeout: 120_000 });

async function collect(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return chunks;
}

async function rejects(promise, errorClass) {
  // A stream request fails on the first read when it fails at all.
  await assert.rejects(async () => {
    const result = await promise;
    if (result && typeof result[Symbol.asyncIterator] === 'function') await collect(result);
  }, errorClass);
}

const mainChecks = {
  async 'models listed and retrieved by full and short id'() {
    const page = await client().models.list();
    const listed = page.data.find((m) => m.id === model);
    assert.ok(listed, 'served model listed');
    assert.equal(listed.owned_by, model.split('/')[0]);
    for (const wanted of [model, model.split('/').pop()]) {
      assert.equal((await client().models.retrieve(wanted)).id, model);
    }
  },
  async 'chat non-streamed and streamed give the same deterministic text'() {
    const reply = await client().chat.completions.create({ model, messages, temperature: 0, max_tokens: 64 });
    assert.equal(reply.choices[0].message.content, fullAnswer);
    assert.equal(reply.choices[0].finish_reason, 'stop');
    const chunks = await collect(
      await client().chat.completions.create({ model, messages, temperature: 0, max_tokens: 64, stream: true }),
    );
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
    assert.equal(chunks.map((c) => c.choices[0].delta.content ?? '').join(''), fullAnswer);
  },
  async 'max_completion_tokens, finish_reason length and the streamed usage chunk'() {
    // Token 1 (the end of sequence) pushed down and token 5 (w0) up: after w11
    // the model starts over instead of ending, and talks until the limit.
    const request = { model, messages, temperature: 0, max_completion_tokens: 70, logit_bias: { 1: -100, 5: 100 } };
    const reply = await client().chat.completions.create(request);
    assert.equal(reply.choices[0].finish_reason, 'length');
    assert.equal(reply.usage.completion_tokens, 70);
    const chunks = await collect(
      await client().chat.completions.create({ ...request, stream: true, stream_options: { include_usage: true } }),
    );
    assert.deepEqual(chunks.at(-1).choices, []);
    assert.equal(chunks.at(-1).usage.completion_tokens, 70);
    assert.equal(chunks.at(-2).choices[0].finish_reason, 'length');
  },
  async 'text completion'() {
    const reply = await client().completions.create({ model, prompt: 'hello', temperature: 0, max_tokens: 64 });
    assert.equal(reply.object, 'text_completion');
    assert.notEqual(reply.choices[0].text.trim(), '');
  },
  async 'bad key raises AuthenticationError'() {
    for (const stream of [false, true]) {
      await rejects(client('vsk' + '0'.repeat(32)).chat.completions.create({ model, messages, stream }),
        OpenAI.AuthenticationError);
    }
  },
  async 'unknown model raises NotFoundError'() {
    for (const stream of [false, true]) {
      await rejects(client().chat.completions.create({ model: 'org/no-such-model', messages, stream }),
        OpenAI.NotFoundError);
    }
    await rejects(client().models.retrieve('org/no-such-model'), OpenAI.NotFoundError);
  },
};

const queueFullChecks = {
  async 'full queue answers 503 as an APIError'() {
    for (const stream of [false, true]) {
      await assert.rejects(async () => {
        const result = await client().chat.completions.create({ model, messages, stream });
        if (stream) await collect(result);
      }, (err) => err instanceof OpenAI.APIError && err.status === 503);
    }
  },
};

// The checks that hold for the official backend too (argument "official").
const officialChecks = {
  'chat non-streamed and streamed give the same deterministic text':
    mainChecks['chat non-streamed and streamed give the same deterministic text'],
  'text completion': mainChecks['text completion'],
};

// The embeddings checks (argument "embeddings"): the default (base64) and the
// float form both equal the reference vectors the Python test wrote.
const embeddingChecks = {
  async 'embeddings by default and as float equal the reference'() {
    const { readFileSync } = await import('node:fs');
    const reference = JSON.parse(readFileSync(process.env.NORVIX_E2E_REFERENCE, 'utf8'));
    const input = ['hello world', 'the quick brown fox jumps over the lazy dog', 'embed this text again'];
    for (const extra of [{}, { encoding_format: 'float' }]) {
      const reply = await client().embeddings.create({ model, input, ...extra });
      assert.equal(reply.data.length, reference.length);
      reply.data.forEach((d, i) => {
        assert.equal(d.index, i);
        assert.equal(d.embedding.length, reference[i].length);
        d.embedding.forEach((x, j) => assert.ok(Math.abs(x - reference[i][j]) < 2e-5, `[${i}][${j}] ${x} vs ${reference[i][j]}`));
      });
    }
  },
};

const modes = { 'queue-full': queueFullChecks, official: officialChecks, embeddings: embeddingChecks };
const checks = modes[process.argv[2]] ?? mainChecks;
let passed = 0;
let failed = 0;
for (const [name, check] of Object.entries(checks)) {
  try {
    await check();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (err) {
    failed += 1;
    console.log(`not ok - ${name}: ${err?.stack ?? err}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
