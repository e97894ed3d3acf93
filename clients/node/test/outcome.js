// The outcome a fixture expects, checked the same way for the real daemon's
// answers and for replayed frames.

import assert from 'node:assert/strict';

import * as velto from '../index.js';
import { FIXTURE_TOKEN } from './rig.js';

// The fixtures name reply members and error fields as the wire does.
const camel = (name) => name.replace(/_(.)/g, (_, letter) => letter.toUpperCase());

export function checkOutcome(fixture, { deltas, value, error }) {
  const expect = fixture.expect;
  if (expect.deltas) assert.deepEqual(deltas, expect.deltas);
  if (expect.error) {
    assert.ok(error, 'no error raised');
    assert.equal(error.constructor, velto[expect.error.class]);
    for (const key of ['status', 'retry_after', 'body']) {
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
  if ('info' in expect) {
    if (expect.info === null) assert.equal(value, null);
    else for (const [key, wanted] of Object.entries(expect.info)) assert.deepEqual(value[key], wanted, key);
  }
}

export async function run(client, fixture) {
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
      case 'info':
        result.value = await client.info();
        break;
      default:
        result.value = await client[fixture.call](request);
    }
  } catch (error) {
    if (!(error instanceof velto.VeltoError)) throw error;
    result.error = error;
  }
  return result;
}
