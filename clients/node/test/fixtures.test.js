// The shared fixtures (clients/fixtures) through the client against the real
// daemon: each call must send the fixture's request and come to the
// fixture's outcome (reply members, deltas, model names, relayed text or the
// error class with its status).

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as velto from '../index.js';
import { FIXTURE_TOKEN, Rig, fixtures, missingRig } from './rig.js';

const skip = missingRig() ?? false;
let rig;
before(async () => { if (!skip) rig = await Rig.start(); });
after(async () => { if (rig) assert.equal(await rig.stop(), 0, 'veltod did not exit cleanly'); });

// The fixtures name reply members and error fields as the wire does.
const camel = (name) => name.replace(/_(.)/g, (_, letter) => letter.toUpperCase());

async function run(client, fixture) {
  const request = fixture.request;
  const result = { deltas: [] };
  try {
    switch (fixture.call) {
      case 'stream': {
        const stream = client.stream(request);
        for await (const piece of stream) result.deltas.push(piece);
        result.value = stream.reply;
        break;
      }
      case 'models': {
        const { list_models: _, ...rest } = request;
        result.value = await client.models(rest);
        break;
      }
      default:
        result.value = await client[fixture.call](request);
    }
  } catch (error) {
    if (!(error instanceof velto.VeltoError)) throw error;
    result.error = error;
  }
  return result;
}

test('each fixture sends its request', { skip }, () => {
  for (const fixture of fixtures()) {
    if (fixture.call !== 'chat' && fixture.call !== 'stream') continue;
    const { stream: _, ...asked } = fixture.request;
    assert.deepEqual(velto._requests.chatRequest(asked, fixture.call === 'stream'),
      fixture.request, fixture.name);
  }
});

test('each fixture through the client', { skip }, async (t) => {
  const client = new velto.Client({ socket: rig.socket, timeout: 10000 });
  for (const fixture of fixtures()) {
    await t.test(fixture.name, async () => {
      await rig.scriptFixture(fixture);
      const { deltas, value, error } = await run(client, fixture);
      const expect = fixture.expect;
      if (expect.deltas) assert.deepEqual(deltas, expect.deltas);
      if (expect.error) {
        assert.ok(error, 'no error raised');
        assert.equal(error.constructor, velto[expect.error.class]);
        for (const key of ['status', 'retry_after']) {
          if (key in expect.error) assert.equal(error[camel(key)], expect.error[key]);
        }
        if ('message' in expect.error) assert.equal(error.message, expect.error.message);
        assert.ok(!String(error).includes(FIXTURE_TOKEN));
        assert.ok(!JSON.stringify(error).includes(FIXTURE_TOKEN));
        return;
      }
      if (error) throw error;
      for (const [key, wanted] of Object.entries(expect.reply || {})) {
        assert.deepEqual(value[camel(key)], wanted, key);
      }
      if (expect.models) assert.deepEqual(value, expect.models);
      if ('relay' in expect) assert.equal(value, expect.relay);
    });
  }
});
