// The official OpenAI SDK, unmodified, against the real daemon's HTTP door
// (its loopback TCP port, and its Unix socket through undici's agent) and
// the fake provider: models, chats to an OpenAI row and to the anthropic
// row, tool calls, embeddings, a stream with usage, a 429 seen with its
// status and retry-after, a stream cut short seen as an error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';
import { Agent, fetch as undiciFetch } from 'undici';

import { Rig } from '../../clients/node/test/rig.js';

let rig;
let folder;
const clients = {};

const OPENAI_ANSWER = {
  id: 'chatcmpl-x', object: 'chat.completion', created: 1,
  choices: [{ index: 0, message: { role: 'assistant', content: 'Hello there' },
              finish_reason: 'stop' }],
  usage: { prompt_tokens: 7, completion_tokens: 3 },
};
const ANTHROPIC_TOOL_ANSWER = {
  id: 'msg_1', type: 'message', role: 'assistant',
  content: [{ type: 'tool_use', id: 'toolu_1', name: 'get_weather', input: { city: 'Oslo' } }],
  stop_reason: 'tool_use', usage: { input_tokens: 11, output_tokens: 5 },
};

function events(...data) {
  return data.map((piece) => ({ body: `data: ${typeof piece === 'string' ? piece : JSON.stringify(piece)}\n\n` }));
}

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'veltod-sdk-'));
  const keys = path.join(folder, 'keys');
  fs.writeFileSync(keys, 'openai=sk-daemon-openai-0001\nanthropic=sk-daemon-anthropic-01\n',
                   { mode: 0o600 });
  rig = await Rig.start([`VELTOD_KEYS_FILE=${keys}`, 'VELTOD_HTTP_LISTEN=127.0.0.1:0']);
  const { text } = await rig.command({ cmd: 'stderr' });
  const port = /Veltod HTTP door on 127\.0\.0\.1:(\d+)/.exec(text)[1];
  // A dummy key, as tools that insist on one are given: the daemon's wins.
  clients.tcp = new OpenAI({ baseURL: `http://127.0.0.1:${port}/v1`, apiKey: 'unused',
                             maxRetries: 0 });
  clients.socket = new OpenAI({
    baseURL: 'http://localhost/v1', apiKey: 'unused', maxRetries: 0, fetch: undiciFetch,
    fetchOptions: { dispatcher: new Agent({ connect: { socketPath: rig.socket } }) },
  });
});

after(async () => {
  if (rig) assert.equal(await rig.stop(), 0);
  fs.rmSync(folder, { recursive: true, force: true });
});

for (const door of ['tcp', 'socket']) {
  test(`${door}: models, and chats to an OpenAI row and to the anthropic row`, async () => {
    const client = clients[door];
    await rig.reset();
    await rig.script('GET', '/v1/models', { body: JSON.stringify({ data: [{ id: 'gpt-4o' }] }) });
    // The anthropic row asks for its list in pages.
    await rig.script('GET', '/v1/models?limit=1000', {
      body: JSON.stringify({ data: [{ id: 'claude-sonnet-4-5' }], has_more: false }),
    });
    await rig.script('POST', '/v1/chat/completions', { body: JSON.stringify(OPENAI_ANSWER) });
    await rig.script('POST', '/v1/messages', { body: JSON.stringify(ANTHROPIC_TOOL_ANSWER) });

    const ids = [];
    for await (const model of client.models.list()) ids.push(model.id);
    assert.ok(ids.includes('openai/gpt-4o'), ids.join(' '));
    assert.ok(ids.includes('anthropic/claude-sonnet-4-5'), ids.join(' '));

    const answer = await client.chat.completions.create({
      model: 'openai/gpt-4o', messages: [{ role: 'user', content: 'Hi' }],
    });
    assert.equal(answer.choices[0].message.content, 'Hello there');
    assert.equal(answer.model, 'openai/gpt-4o');
    assert.deepEqual(answer.usage, { prompt_tokens: 7, completion_tokens: 3, total_tokens: 10 });

    const called = await client.chat.completions.create({
      model: 'anthropic/claude-sonnet-4-5',
      messages: [{ role: 'user', content: 'Weather in Oslo?' }],
      tools: [{ type: 'function', function: { name: 'get_weather',
                                              parameters: { type: 'object' } } }],
    });
    const call = called.choices[0].message.tool_calls[0];
    assert.equal(call.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Oslo' });
    assert.equal(called.choices[0].finish_reason, 'tool_calls');
    await rig.script('POST', '/v1/embeddings', { headers: [['content-type', 'application/json']], body: JSON.stringify({
      object: 'list', model: 'text-embedding-3-small',
      data: [{ object: 'embedding', index: 0, embedding: [0.5, -0.25] }],
      usage: { prompt_tokens: 1, total_tokens: 1 } }) });
    const vectors = await client.embeddings.create({
      model: 'openai/text-embedding-3-small', input: 'hi', encoding_format: 'float' });
    assert.deepEqual(vectors.data[0].embedding, [0.5, -0.25]);

    const sent = (await rig.requests()).find((r) => r.path === '/v1/messages');
    const body = JSON.parse(Buffer.from(sent.body_base64, 'base64').toString());
    assert.equal(body.model, 'claude-sonnet-4-5');
    assert.equal(body.tools[0].name, 'get_weather');
  });

  test(`${door}: a stream with its usage, and a stream cut short`, async () => {
    const client = clients[door];
    await rig.reset();
    await rig.script('POST', '/v1/chat/completions', {
      chunks: events(
        { choices: [{ index: 0, delta: { role: 'assistant', content: 'Hel' } }] },
        { choices: [{ index: 0, delta: { content: 'lo' }, finish_reason: 'stop' }] },
        { choices: [], usage: { prompt_tokens: 3, completion_tokens: 2 } },
        '[DONE]'),
    });
    const stream = await client.chat.completions.create({
      model: 'openai/gpt-4o', stream: true, stream_options: { include_usage: true },
      messages: [{ role: 'user', content: 'Hi' }],
    });
    let text = '';
    let usage = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      if (chunk.usage) usage = chunk.usage;
    }
    assert.equal(text, 'Hello');
    assert.equal(usage.total_tokens, 5);

    await rig.script('POST', '/v1/chat/completions', {
      chunks: events({ choices: [{ index: 0, delta: { content: 'Hal' } }] }),
    });
    const cut = await client.chat.completions.create({
      model: 'openai/gpt-4o', stream: true, messages: [{ role: 'user', content: 'Hi' }],
    });
    await assert.rejects(async () => {
      for await (const chunk of cut) assert.ok(chunk);
    }, /ended before it was complete/);
  });

  test(`${door}: a provider's 429 is the SDK's error with its status and wait`, async () => {
    const client = clients[door];
    await rig.reset();
    await rig.script('POST', '/v1/chat/completions', {
      status: 429, headers: [['retry-after', '7']],
      body: JSON.stringify({ error: { message: 'Rate limit reached', type: 'requests',
                                      code: 'rate_limit_exceeded' } }),
    });
    await assert.rejects(
      client.chat.completions.create({ model: 'openai/gpt-4o',
                                       messages: [{ role: 'user', content: 'Hi' }] }),
      (error) => {
        assert.ok(error instanceof OpenAI.RateLimitError, String(error));
        assert.equal(error.status, 429);
        assert.equal(error.headers.get('retry-after'), '7');
        assert.equal(error.code, 'rate_limit_exceeded');
        assert.match(error.message, /Rate limit reached/);
        return true;
      });
  });
}
