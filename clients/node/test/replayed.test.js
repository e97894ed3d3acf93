// Frames the daemon of this tree does not send on its own
// (clients/fixtures/replay/frames.json: members other versions add, cut and
// broken frames), replayed by a stand-in on a socket, through the client.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as velto from '../index.js';
import { checkOutcome, run } from './outcome.js';

const FRAMES = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
  '../../fixtures/replay/frames.json');
const HI = [{ role: 'user', content: 'Hi' }];
const REQUESTS = {
  chat: { provider: 'openai', messages: HI },
  stream: { provider: 'openai', messages: HI, stream: true },
  models: { provider: 'openai', list_models: true },
  relay: { provider: 'openai', command: null },
};

function wireBytes(frames) {
  return Buffer.concat(frames.map((frame) => {
    if (typeof frame !== 'string') return Buffer.from(frame.hex, 'hex');
    const payload = Buffer.from(frame, 'utf8');
    const header = Buffer.alloc(4);
    header.writeUInt32BE(payload.length);
    return Buffer.concat([header, payload]);
  }));
}

// What the stand-in says of itself when a client asks which rows it has.
const INFO = wireBytes([JSON.stringify({
  name: 'veltod', version: '0.2.0', protocol: 2,
  providers: [{ name: 'openai', default_model: 'm', has_key: false }],
})]);

// Takes one connection, reads the request frame, sends data, closes. Left
// unread (the socket is never read), the request makes the close a reset.
// With answerInfo, the first connection, a client's info request, gets INFO.
async function replayer(socketFile, data, leaveRequestUnread, answerInfo) {
  let infoToAnswer = answerInfo;
  const server = net.createServer({ pauseOnConnect: leaveRequestUnread }, (connection) => {
    if (infoToAnswer) {
      infoToAnswer = false;
      connection.once('data', () => connection.end(INFO));
      connection.resume();
      return;
    }
    if (leaveRequestUnread) {
      setTimeout(() => connection.write(data, () => connection.destroy()), 50); // once the request is in
      return;
    }
    let got = Buffer.alloc(0);
    connection.on('error', () => {}); // the client may give up first
    connection.on('data', (piece) => {
      got = Buffer.concat([got, piece]);
      if (got.length >= 4 && got.length >= 4 + got.readUInt32BE(0)) connection.end(data);
    });
  });
  await new Promise((resolve) => server.listen(socketFile, resolve));
  return server;
}

test('each replayed case through the client', async (t) => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-replay-'));
  const socketFile = path.join(directory, 'replay.sock');
  try {
    const { cases } = JSON.parse(fs.readFileSync(FRAMES, 'utf8'));
    assert.ok(cases.length > 0);
    for (const replayed of cases) {
      await t.test(replayed.name, async () => {
        const server = await replayer(socketFile, wireBytes(replayed.frames),
          Boolean(replayed.leave_request_unread), replayed.call !== 'info');
        try {
          const client = new velto.Client({ socket: socketFile, timeout: 10000 });
          const fixture = { ...replayed, request: REQUESTS[replayed.call] };
          checkOutcome(fixture, await run(client, fixture));
        } finally {
          await new Promise((resolve) => server.close(resolve));
        }
      });
    }
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
  }
});

// The daemon's rows are asked once per client; a provider not among them is
// refused with nothing sent. The stand-in answers the first connection with
// its rows and every later one with a chat answer: a second info request
// would find no rows, and the refused chat would be answered.
test('an unknown provider is refused before sending, the rows asked once', async () => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-replay-'));
  const socketFile = path.join(directory, 'replay.sock');
  const server = await replayer(socketFile, wireBytes(['{"content":"hello"}']), false, true);
  try {
    const client = new velto.Client({ socket: socketFile, timeout: 10000 });
    for (let i = 0; i < 2; i++) {
      await assert.rejects(client.chat({ provider: 'opnai', messages: HI }), (error) => {
        assert.ok(error instanceof velto.UnknownProvider);
        assert.ok(error instanceof velto.ClosedWithoutReply);
        assert.deepEqual(error.known, ['openai']);
        assert.equal(error.message, "unknown provider 'opnai' (known: openai)");
        return true;
      });
    }
    assert.equal((await client.chat({ provider: 'openai', messages: HI })).text, 'hello');
  } finally {
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(directory, { recursive: true, force: true });
  }
});
