// The official Anthropic SDK, unmodified, against the real daemon's
// messages door (its loopback TCP port as ANTHROPIC_BASE_URL, and its Unix
// socket through undici's agent) and the fake provider: a plain message, a
// system prompt of blocks, an image, a tool loop to an OpenAI row and to the
// anthropic row, streamed text and tool input whose final message is the
// whole answer, cache_control reaching the anthropic row unchanged, a 429
// seen as RateLimitError with its headers, a stream cut short seen as an
// error, and model lists in both shapes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import { Agent, fetch as undiciFetch } from 'undici';

import { Rig } from '../../clients/node/test/rig.js';

let rig;
let folder;
let port;
const clients = {};

const openaiAnswer = (message, finish) => JSON.stringify({
  id: 'chatcmpl-x', object: 'chat.completion', created: 1,
  choices: [{ index: 0, message: { role: 'assistant', ...message }, finish_reason: finish }],
  usage: { prompt_tokens: 7, completion_tokens: 3 },
});
const WEATHER_CALL = {
  content: 'Checking.',
  tool_calls: [{ id: 'call_1', type: 'function',
                 function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }],
};
const TOOLS = [{ name: 'get_weather', description: 'The weather of a city',
                 input_schema: { type: 'object', properties: { city: { type: 'string' } } } }];

function chunks(...data) {
  return data.map((piece) => ({ body: `data: ${typeof piece === 'string' ? piece : JSON.stringify(piece)}\n\n` }));
}

function anthropicEvents(...events) {
  return events.map((event) => ({ body: `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n` }));
}

async function sentBodies(requestPath) {
  return (await rig.requests()).filter((r) => r.path === requestPath)
    .map((r) => JSON.parse(Buffer.from(r.body_base64, 'base64').toString()));
}

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'veltod-messages-sdk-'));
  const keys = path.join(folder, 'keys');
  fs.writeFileSync(keys, 'openai=sk-daemon-openai-0001\nanthropic=sk-daemon-anthropic-01\n',
                   { mode: 0o600 });
  rig = await Rig.start([`VELTOD_KEYS_FILE=${keys}`, 'VELTOD_HTTP_LISTEN=127.0.0.1:0',
                         'VELTOD_RETRIES=0']);
  const { text } = await rig.command({ cmd: 'stderr' });
  port = /Veltod HTTP door on 127\.0\.0\.1:(\d+)/.exec(text)[1];
  // ANTHROPIC_BASE_URL=http://127.0.0.1:PORT, and a dummy key, as an agent
  // that insists on one is given: the daemon's wins.
  clients.tcp = new Anthropic({ baseURL: `http://127.0.0.1:${port}`, apiKey: 'unused',
                                maxRetries: 0 });
  clients.socket = new Anthropic({
    baseURL: 'http://localhost', apiKey: 'unused', maxRetries: 0, fetch: undiciFetch,
    fetchOptions: { dispatcher: new Agent({ connect: { socketPath: rig.socket } }) },
  });
});

after(async () => {
  if (rig) assert.equal(await rig.stop(), 0);
  fs.rmSync(folder, { recursive: true, force: true });
});

for (const door of ['tcp', 'socket']) {
  test(`${door}: a plain message, a system prompt of blocks and an image to an OpenAI row`, async () => {
    const client = clients[door];
    await rig.reset();
    await rig.script('POST', '/v1/chat/completions',
                     { body: openaiAnswer({ content: 'Hello there' }, 'stop') });
    const message = await client.messages.create({
      model: 'openai/gpt-4o', max_tokens: 64,
      system: [{ type: 'text', text: 'Be brief.', cache_control: { type: 'ephemeral' } },
               { type: 'text', text: 'Be kind.' }],
      messages: [{ role: 'user', content: [
        { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } },
        { type: 'text', text: 'What is this?' }] }],
    });
    assert.equal(message.type, 'message');
    assert.equal(message.model, 'openai/gpt-4o');
    assert.deepEqual(message.content, [{ type: 'text', text: 'Hello there' }]);
    assert.equal(message.stop_reason, 'end_turn');
    assert.deepEqual(message.usage, { input_tokens: 7, output_tokens: 3 });
    assert.match(message._request_id, /^req_/);

    const [sent] = await sentBodies('/v1/chat/completions');
    assert.equal(sent.model, 'gpt-4o');
    assert.deepEqual(sent.messages, [
      { role: 'system', content: 'Be brief.\n\nBe kind.' },
      { role: 'user', content: [
        { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } },
        { type: 'text', text: 'What is this?' }] }]);
  });
}

test('a tool loop to an OpenAI row and to the anthropic row', async () => {
  const client = clients.tcp;
  for (const row of ['openai', 'anthropic']) {
    await rig.reset();
    const endpoint = row === 'openai' ? '/v1/chat/completions' : '/v1/messages';
    const calling = row === 'openai'
      ? openaiAnswer(WEATHER_CALL, 'tool_calls')
      : JSON.stringify({ id: 'msg_up', type: 'message', role: 'assistant', model: 'claude-x',
                         content: [{ type: 'text', text: 'Checking.' },
                                   { type: 'tool_use', id: 'call_1', name: 'get_weather',
                                     input: { city: 'Oslo' } }],
                         stop_reason: 'tool_use', usage: { input_tokens: 7, output_tokens: 3 } });
    await rig.script('POST', endpoint, { headers: [['content-type', 'application/json']],
                                         body: calling });
    const model = `${row}/${row === 'openai' ? 'gpt-4o' : 'claude-x'}`;
    const ask = [{ role: 'user', content: 'Weather in Oslo?' }];
    const first = await client.messages.create({ model, max_tokens: 64, tools: TOOLS,
                                                 messages: ask });
    assert.equal(first.stop_reason, 'tool_use', row);
    const use = first.content.find((block) => block.type === 'tool_use');
    assert.deepEqual(use.input, { city: 'Oslo' }, row);

    const done = row === 'openai'
      ? openaiAnswer({ content: 'Rain.' }, 'stop')
      : JSON.stringify({ id: 'msg_up2', type: 'message', role: 'assistant', model: 'claude-x',
                         content: [{ type: 'text', text: 'Rain.' }], stop_reason: 'end_turn',
                         usage: { input_tokens: 9, output_tokens: 1 } });
    await rig.script('POST', endpoint, { headers: [['content-type', 'application/json']],
                                         body: done });
    const turn = [...ask, { role: 'assistant', content: first.content },
                  { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id,
                                              content: 'rain, 4°C' }] }];
    const second = await client.messages.create({ model, max_tokens: 64, tools: TOOLS,
                                                  messages: turn });
    assert.equal(second.content[0].text, 'Rain.', row);
    const sent = (await sentBodies(endpoint))[1];
    if (row === 'openai') {
      assert.deepEqual(sent.messages.slice(1), [
        { role: 'assistant', content: 'Checking.', tool_calls: WEATHER_CALL.tool_calls },
        { role: 'tool', content: 'rain, 4°C', tool_call_id: 'call_1' }]);
    } else {
      // As the SDK wrote it, less the row's name in the model.
      assert.deepEqual(sent, { model: 'claude-x', max_tokens: 64, tools: TOOLS, messages: turn });
    }
  }
});

test('streamed text and tool input add up to the whole answer', async () => {
  const client = clients.tcp;
  await rig.reset();
  await rig.script('POST', '/v1/chat/completions', { chunks: chunks(
    { choices: [{ index: 0, delta: { role: 'assistant', content: 'Check' } }] },
    { choices: [{ index: 0, delta: { content: 'ing.' } }] },
    { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: 'call_1', type: 'function',
                                                     function: { name: 'get_weather', arguments: '{"ci' } }] } }] },
    { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: 'ty":"Oslo"}' } }] },
                  finish_reason: 'tool_calls' }] },
    { choices: [], usage: { prompt_tokens: 7, completion_tokens: 3 } },
    '[DONE]') });
  const request = { model: 'openai/gpt-4o', max_tokens: 64, tools: TOOLS,
                    messages: [{ role: 'user', content: 'Weather in Oslo?' }] };
  const stream = client.messages.stream(request);
  let text = '';
  stream.on('text', (delta) => { text += delta; });
  const streamed = await stream.finalMessage();
  assert.equal(text, 'Checking.');

  await rig.script('POST', '/v1/chat/completions',
                   { body: openaiAnswer(WEATHER_CALL, 'tool_calls') });
  const whole = await client.messages.create(request);
  for (const key of ['type', 'role', 'model', 'content', 'stop_reason', 'usage'])
    assert.deepEqual(streamed[key], whole[key], key);
});

test('cache_control reaches the anthropic row unchanged, and its stream passes as it came', async () => {
  const client = clients.socket;
  await rig.reset();
  await rig.script('POST', '/v1/messages', { chunks: anthropicEvents(
    { type: 'message_start', message: { id: 'msg_up', type: 'message', role: 'assistant',
                                        model: 'claude-x', content: [], stop_reason: null,
                                        usage: { input_tokens: 5, output_tokens: 0 } } },
    { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } },
    { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Hi' } },
    { type: 'content_block_stop', index: 0 },
    { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 1 } },
    { type: 'message_stop' }) });
  const system = [{ type: 'text', text: 'A long prompt.',
                    cache_control: { type: 'ephemeral', ttl: '1h' } }];
  const final = await client.messages.stream({
    model: 'anthropic/claude-x', max_tokens: 64, system,
    messages: [{ role: 'user', content: [{ type: 'text', text: 'Hi',
                                           cache_control: { type: 'ephemeral' } }] }],
  }).finalMessage();
  assert.equal(final.id, 'msg_up');
  assert.deepEqual(final.content, [{ type: 'text', text: 'Hi' }]);
  const [sent] = await sentBodies('/v1/messages');
  assert.deepEqual(sent.system, system);
  assert.deepEqual(sent.messages[0].content[0].cache_control, { type: 'ephemeral' });
  assert.equal(sent.stream, true);
});

test("a provider's 429 is the SDK's RateLimitError with its headers", async () => {
  await rig.reset();
  await rig.script('POST', '/v1/chat/completions', {
    status: 429, headers: [['retry-after', '7']],
    body: JSON.stringify({ error: { message: 'Rate limit reached', type: 'requests',
                                    code: 'rate_limit_exceeded' } }),
  });
  await assert.rejects(
    clients.tcp.messages.create({ model: 'openai/gpt-4o', max_tokens: 8,
                                  messages: [{ role: 'user', content: 'Hi' }] }),
    (error) => {
      assert.ok(error instanceof Anthropic.RateLimitError, String(error));
      assert.equal(error.status, 429);
      assert.equal(error.headers.get('retry-after'), '7');
      assert.match(error.requestID, /^req_/);
      assert.equal(error.error.error.type, 'rate_limit_error');
      assert.equal(error.error.error.message, 'Rate limit reached');
      return true;
    });
});

test('a stream cut short is an error, never a whole message', async () => {
  await rig.reset();
  await rig.script('POST', '/v1/chat/completions', {
    chunks: chunks({ choices: [{ index: 0, delta: { content: 'Hal' } }] }),
  });
  await assert.rejects(
    clients.tcp.messages.stream({ model: 'openai/gpt-4o', max_tokens: 8,
                                  messages: [{ role: 'user', content: 'Hi' }] }).finalMessage(),
    /ended before it was complete/);
});

test('models.list() in the Anthropic shape; without its headers, OpenAI\'s', async () => {
  await rig.reset();
  await rig.script('GET', '/v1/models', { body: JSON.stringify({ data: [{ id: 'gpt-4o' }] }) });
  await rig.script('GET', '/v1/models?limit=1000', {
    body: JSON.stringify({ data: [{ id: 'claude-x' }], has_more: false }),
  });
  const models = [];
  for await (const model of clients.tcp.models.list()) models.push(model);
  const ids = models.map((model) => model.id);
  assert.ok(ids.includes('openai/gpt-4o'), ids.join(' '));
  assert.ok(ids.includes('anthropic/claude-x'), ids.join(' '));
  assert.ok(models.every((model) => model.type === 'model' && model.display_name === model.id));
  const plain = await (await fetch(`http://127.0.0.1:${port}/v1/models`)).json();
  assert.equal(plain.object, 'list');
  assert.ok(plain.data.some((model) => model.id === 'openai/gpt-4o'));
});
