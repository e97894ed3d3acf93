// Behaviour beyond the fixtures, against the real daemon: streaming as the
// provider sends, large replies and the frame cap, the daemon missing, time
// limits and aborted calls, and the package npm packs.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as velto from '../index.js';
import { Rig, missingRig } from './rig.js';

const skip = missingRig() ?? false;
let rig;
before(async () => { if (!skip) rig = await Rig.start(); });
after(async () => { if (rig) assert.equal(await rig.stop(), 0, 'veltod did not exit cleanly'); });
beforeEach(async () => { if (rig) await rig.reset(); });

const CHAT_PATH = '/v1/chat/completions';
const HI = [{ role: 'user', content: 'Hi' }];
const BIG_TEXT = '0123456789abcdef'.repeat(10 * 1024 * 1024 / 16); // 10 MiB

const event = (delta, finish = null) =>
  ({ body: `data: ${JSON.stringify({ choices: [{ delta, finish_reason: finish }] })}\n\n` });
// The rest of the answer waits for the test to release it.
const HELD_STREAM = {
  chunks: [
    event({ content: 'first ' }),
    { ...event({ content: 'second' }, 'stop'), hold: true },
    { body: 'data: [DONE]\n\n' },
  ],
};
// Over HTTP/1.1 (the plain "ollama" row) an abandoned transfer closes its
// connection at once; HTTP/2 resets the stream only with later traffic.
const aborted = (seen) => seen.length === 1 && seen[0].aborted;
const client = (settings = {}) => new velto.Client({ socket: rig.socket, timeout: 30000, ...settings });

test('a stream gives the first piece before the provider sent the rest', { skip }, async () => {
  await rig.script('POST', CHAT_PATH, HELD_STREAM);
  const stream = client().stream({ provider: 'openai', messages: HI, token: 't' });
  const pieces = stream[Symbol.asyncIterator]();
  assert.deepEqual(await pieces.next(), { done: false, value: 'first ' });
  await rig.command({ cmd: 'release' });
  assert.deepEqual(await pieces.next(), { done: false, value: 'second' });
  const end = await pieces.next();
  assert.equal(end.done, true);
  assert.equal(end.value.text, 'first second');
  assert.equal(stream.reply.finishReason, 'stop');
  await assert.rejects(stream[Symbol.asyncIterator]().next(), TypeError);
});

test('a row of the providers file is named like any', { skip }, async () => {
  // The rig's daemon has one, "own", under /own/v1.
  await rig.script('POST', '/own/v1/chat/completions', {
    body: JSON.stringify({ choices: [{ message: { content: 'from own' }, finish_reason: 'stop' }] }),
  });
  const own = client();
  const reply = await own.chat({ provider: 'own', messages: HI, token: 't' });
  assert.equal(reply.text, 'from own');
  assert.deepEqual((await rig.requests()).map((seen) => seen.path), ['/own/v1/chat/completions']);
  await assert.rejects(own.chat({ provider: 'own2', messages: HI }), (error) => {
    assert.ok(error instanceof velto.UnknownProvider);
    assert.deepEqual(error.known.slice(-2), ['mlx', 'own']);
    return true;
  });
  assert.equal((await rig.requests()).length, 1);
});

test('leaving a stream early abandons the provider transfer', { skip }, async () => {
  await rig.script('POST', CHAT_PATH, HELD_STREAM);
  const stream = client().stream({ provider: 'ollama', messages: HI });
  for await (const piece of stream) {
    assert.equal(piece, 'first ');
    break;
  }
  await rig.waitFor(aborted);
  assert.equal(stream.reply, undefined);
});

test('a 10 MiB reply, and the frame cap', { skip }, async () => {
  await rig.script('POST', CHAT_PATH, {
    body: JSON.stringify({ choices: [{ message: { content: BIG_TEXT } }] }),
  });
  const reply = await client().chat({ provider: 'openai', messages: HI });
  assert.equal(reply.text, BIG_TEXT);
  await assert.rejects(client({ maxFrameBytes: 1024 * 1024 }).chat({ provider: 'openai', messages: HI }),
    (error) => error instanceof velto.TransportError && /over the/.test(error.message));
});

test('a request over 10 MiB is refused without a reply', { skip }, async () => {
  const messages = [{ role: 'user', content: 'x'.repeat(10 * 1024 * 1024) }];
  await assert.rejects(client().chat({ provider: 'openai', messages }), velto.ClosedWithoutReply);
});

test('no daemon', { skip }, async () => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-node-'));
  try {
    const missing = path.join(directory, 'velto.sock');
    const saved = process.env.VELTO_SOCKET;
    process.env.VELTO_SOCKET = missing;
    try {
      await assert.rejects(new velto.Client().models(),
        (error) => error instanceof velto.DaemonNotRunning && error.message.includes(missing));
    } finally {
      if (saved === undefined) delete process.env.VELTO_SOCKET;
      else process.env.VELTO_SOCKET = saved;
    }
    // A socket file nobody listens on, left by a killed daemon.
    spawnSync(process.execPath, ['-e',
      "require('net').createServer().listen(process.argv[1], () => process.kill(process.pid, 'SIGKILL'))",
      missing]);
    assert.ok(fs.statSync(missing).isSocket());
    await assert.rejects(new velto.Client({ socket: missing }).chat({ provider: 'openai', messages: HI }),
      velto.DaemonNotRunning);
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});

test('the time limit ends the call and the provider transfer', { skip }, async () => {
  // The first piece shows the transfer under way; the held rest never comes
  // within the time limit.
  await rig.script('POST', CHAT_PATH, HELD_STREAM);
  const started = Date.now();
  const stream = client().stream({ provider: 'ollama', messages: HI }, { timeout: 3000 });
  const pieces = stream[Symbol.asyncIterator]();
  assert.deepEqual(await pieces.next(), { done: false, value: 'first ' });
  await assert.rejects(pieces.next(),
    (error) => error instanceof velto.TimeoutError && error instanceof velto.TransportError);
  assert.ok(Date.now() - started < 8000);
  await rig.waitFor(aborted);
});

test('an AbortSignal ends the call and the provider transfer', { skip }, async () => {
  await rig.script('POST', CHAT_PATH, { never: true });
  const controller = new AbortController();
  const call = client().chat({ provider: 'ollama', messages: HI }, { signal: controller.signal });
  await rig.waitFor((seen) => seen.length === 1);
  controller.abort();
  await assert.rejects(call, { name: 'AbortError' });
  await rig.waitFor(aborted);
  // A signal aborted before the call: nothing is sent.
  await assert.rejects(client().models({}, { signal: AbortSignal.abort() }), { name: 'AbortError' });
});

test('info is the daemon\'s, or null from a daemon without it', { skip }, async () => {
  const info = await client().info();
  if (info !== null) {
    assert.equal(info.name, 'veltod');
    assert.equal(typeof info.protocol, 'number');
  }
});

test('npm pack gives a tarball that installs and imports', async (t) => {
  let npm = 'npm';
  try {
    execFileSync(npm, ['--version'], { stdio: 'ignore' });
  } catch {
    t.skip('npm is not installed');
    return;
  }
  const here = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-pack-'));
  try {
    const quiet = { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] };
    const packed = JSON.parse(execFileSync(npm, ['pack', '--json', '--pack-destination', work, here], quiet));
    const files = packed[0].files.map((file) => file.path).sort();
    assert.deepEqual(files, ['README.md', 'index.d.ts', 'index.js', 'package.json']);
    fs.writeFileSync(path.join(work, 'package.json'), '{"name":"user","private":true}');
    execFileSync(npm, ['install', '--offline', '--no-audit', '--no-fund', path.join(work, packed[0].filename)], quiet);
    const installed = await import(path.join(work, 'node_modules', 'velto', 'index.js'));
    assert.equal(typeof installed.Client, 'function');
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
