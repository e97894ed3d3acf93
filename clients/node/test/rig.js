// The real daemon and the fake provider for these tests, through
// tests/support/daemon_rig (built with the daemon), and the shared fixtures.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const FIXTURES = path.join(REPO, 'clients', 'fixtures');
// The token every fixture sends; no error text may show it.
export const FIXTURE_TOKEN = 'sk-fixture-secret';

export function rigProgram() {
  return process.env.VELTO_TEST_RIG || path.join(REPO, 'build', 'tests', 'daemon_rig');
}

/** Why the suite cannot run, or null. */
export function missingRig() {
  try {
    fs.accessSync(rigProgram(), fs.constants.X_OK);
    return null;
  } catch {
    return `${rigProgram()} is not built (VELTO_TEST_RIG names it)`;
  }
}

export function fixtures() {
  return fs.readdirSync(FIXTURES).filter((name) => name.endsWith('.json')).sort()
    .map((name) => ({
      name: name.slice(0, -'.json'.length),
      ...JSON.parse(fs.readFileSync(path.join(FIXTURES, name), 'utf8')),
    }));
}

/** daemon_rig running: .socket is the daemon's; commands go to the fake
 * provider's control channel. */
export class Rig {
  /** args: NAME=VALUE settings for the daemon (see daemon_rig). */
  static async start(args = []) {
    const rig = new Rig(args);
    const ready = await rig.#nextLine();
    if (!ready || !ready.socket) {
      await rig.stop();
      throw new Error(`daemon_rig did not start: ${JSON.stringify(ready)}`);
    }
    rig.socket = ready.socket;
    return rig;
  }

  #process;
  #lines;
  #waiting = [];
  #queued = [];

  constructor(args = []) {
    this.#process = spawn(rigProgram(), args, { stdio: ['pipe', 'pipe', 'inherit'] });
    this.#lines = readline.createInterface({ input: this.#process.stdout });
    this.#lines.on('line', (line) => {
      const parsed = JSON.parse(line);
      const waiter = this.#waiting.shift();
      if (waiter) waiter(parsed);
      else this.#queued.push(parsed);
    });
    this.#lines.on('close', () => {
      for (const waiter of this.#waiting.splice(0)) waiter(null);
    });
  }

  #nextLine() {
    if (this.#queued.length) return Promise.resolve(this.#queued.shift());
    return new Promise((resolve) => this.#waiting.push(resolve));
  }

  async command(command) {
    this.#process.stdin.write(`${JSON.stringify(command)}\n`);
    const answer = await this.#nextLine();
    if (!answer || !answer.ok) throw new Error(`daemon_rig: ${JSON.stringify(answer)}`);
    return answer;
  }

  script(method, path, answer) {
    return this.command({ cmd: 'script', method, path, answer });
  }

  reset() {
    return this.command({ cmd: 'reset' });
  }

  async requests() {
    return (await this.command({ cmd: 'requests' })).requests;
  }

  async scriptFixture(fixture) {
    await this.reset();
    for (const step of fixture.script) await this.script(step.method, step.path, step.answer);
  }

  /** Polls the fake's records until done(records) holds. */
  async waitFor(done, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (!done(await this.requests())) {
      if (Date.now() > deadline) throw new Error('the fake provider never saw it');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  /** Stops the daemon; its exit status (0 when it ended cleanly). */
  stop() {
    return new Promise((resolve) => {
      this.#process.once('exit', (code) => resolve(code));
      this.#process.stdin.end();
    });
  }
}
