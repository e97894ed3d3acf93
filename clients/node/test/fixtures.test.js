// The shared fixtures (clients/fixtures) through the client against the real
// daemon: each call must send the fixture's request and come to the
// fixture's outcome (reply members, deltas, model names, relayed text or the
// error class with its status).

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as velto from '../index.js';
import { run, checkOutcome } from './outcome.js';
import { Rig, fixtures, missingRig } from './rig.js';

const skip = missingRig() ?? false;
let rig;
before(async () => { if (!skip) rig = await Rig.start(); });
after(async () => { if (rig) assert.equal(await rig.stop(), 0, 'veltod did not exit cleanly'); });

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
      checkOutcome(fixture, { deltas, value, error });
    });
  }
});
