// A client for veltod, the local daemon that speaks to LLM providers.
// No dependencies beyond Node's own modules (Node 18 or later). The wire
// protocol is described in docs/protocol.md: one connection per request, a
// 4-byte big-endian length before each JSON frame, delta frames while a
// streamed answer arrives, then the final frame, then the end.

import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// Reply frames announced as longer than this are refused (the connection is
// closed), so a broken or hostile peer cannot make the client allocate
// without bound. The daemon's own largest answer is far below it.
export const MAX_FRAME_BYTES = 256 * 1024 * 1024;

// A chat may take minutes: the daemon times the provider itself.
const DEFAULT_TIMEOUT_MS = 600_000;
const HEADER_BYTES = 4;
const HIDDEN = '[hidden]';
const HTTP_STATUS = /^Provider [Ee]rror: HTTP (\d{3})\b/;
const PROVIDER_ERROR = 'Provider Error: ';

// --- errors ------------------------------------------------------------------

/** Base class of every error this library raises. */
export class VeltoError extends Error {
  constructor(message) {
    super(message);
    this.name = new.target.name;
  }
}

/** No daemon listens on the socket (no socket file, or nobody accepts). */
export class DaemonNotRunning extends VeltoError {}

/** The daemon closed the connection before any reply: it refused the
 * request. Its debug output says why. */
export class ClosedWithoutReply extends VeltoError {}

/** The request names a provider the daemon does not have (its rows, from
 * one info request a client makes and keeps, are in known). Thrown before
 * anything is sent; a ClosedWithoutReply still, which is what the daemon's
 * refusal was before the client knew the rows. */
export class UnknownProvider extends ClosedWithoutReply {
  constructor(provider, known) {
    super(`unknown provider '${provider}' (known: ${known.join(', ')})`);
    this.provider = provider;
    this.known = [...known];
  }
}

/** The connection failed after it was made: a frame cut short, larger than
 * the client accepts or not JSON, a stream without its final frame. */
export class TransportError extends VeltoError {}

/** The call's time limit ran out. */
export class TimeoutError extends TransportError {}

/** The provider (or the way to it) failed: the daemon's error reply. The
 * message is the provider's own words, found in the error it sent as velto
 * shows them; body is the daemon's error text whole ("Provider Error:
 * {...}"). status is the provider's HTTP status when known, retryAfter the
 * seconds it asked to wait, when it said so. */
export class ProviderError extends VeltoError {
  constructor(message, status = null, retryAfter = null, body = message) {
    super(message);
    this.status = status;
    this.retryAfter = retryAfter;
    this.body = body;
  }
}

/** The daemon could not translate the request for the provider (400). */
export class RequestError extends ProviderError {}

// --- reading replies ---------------------------------------------------------

function hideSecrets(text, secrets) {
  for (const secret of secrets) text = text.split(secret).join(HIDDEN);
  return text;
}

function secretsOf(request) {
  const token = request && request.token;
  return typeof token === 'string' && token !== '' ? [token] : [];
}

function parseFrame(payload) {
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(payload));
  } catch {
    throw new TransportError('a reply frame is not JSON text');
  }
}

const isObject = (value) =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const ofType = (value, type) => (typeof value === type ? value : null);
const integerOrNull = (value) => (Number.isInteger(value) ? value : null);

function statusOf(frame, message) {
  const status = integerOrNull(frame.status);
  if (status !== null) return status;
  const found = HTTP_STATUS.exec(message);
  return found ? Number(found[1]) : null;
}

// The message inside a provider's error value: {message}, an {error} around
// it, or a string; null when it has none.
function messageIn(value, depth = 0) {
  if (typeof value === 'string') return value;
  if (!isObject(value) || depth > 2) return null;
  if (typeof value.message === 'string') return value.message;
  if ('error' in value) return messageIn(value.error, depth + 1);
  return null;
}

// What a person reads of an error text, as velto shows it: for the
// provider's own error ("Provider Error: " and its JSON) the message in it,
// else the words after the prefix; any other text as it stands.
function providerMessage(text) {
  if (!text.startsWith(PROVIDER_ERROR)) return text;
  const rest = text.slice(PROVIDER_ERROR.length);
  let message = null;
  try {
    message = messageIn(JSON.parse(rest));
  } catch {
    // words of the daemon's own: an HTTP status and reason
  }
  return message ?? rest;
}

// The error a final frame stands for, or null when it is an answer.
function errorOf(frame, secrets) {
  if (!isObject(frame)) return null;
  let message;
  if (typeof frame.content === 'string') {
    if (frame.content.startsWith('Request Error: ')) {
      return new RequestError(hideSecrets(frame.content, secrets),
        statusOf(frame, frame.content) ?? 400);
    }
    if (!frame.content.startsWith(PROVIDER_ERROR)) return null;
    message = frame.content;
  } else if ('error' in frame) {
    message = typeof frame.error === 'string' ? frame.error
      : JSON.stringify(frame.error);
  } else {
    return null;
  }
  return new ProviderError(hideSecrets(providerMessage(message), secrets),
    statusOf(frame, message), ofType(frame.retry_after, 'number'),
    hideSecrets(message, secrets));
}

function replyOf(frame, secrets) {
  const error = errorOf(frame, secrets);
  if (error) throw error;
  if (!isObject(frame)) throw new TransportError('the reply is not a JSON object');
  return {
    text: ofType(frame.content, 'string') ?? '',
    toolCalls: Array.isArray(frame.tool_calls) ? frame.tool_calls : [],
    refusal: ofType(frame.refusal, 'string'),
    finishReason: ofType(frame.finish_reason, 'string'),
    usage: isObject(frame.usage) ? frame.usage : null,
    status: integerOrNull(frame.status),
    functionCall: isObject(frame.function_call) ? frame.function_call : null,
    provider: ofType(frame.provider, 'string'),
    model: ofType(frame.model, 'string'),
    raw: frame,
  };
}

function deltaOf(frame) {
  if (!isObject(frame) || !('delta' in frame)) return null;
  if (typeof frame.delta !== 'string') {
    throw new TransportError('a delta frame without text');
  }
  return frame.delta;
}

// The daemon's own error object (the provider could not be reached), not
// bytes a provider sent.
const DAEMON_ERROR = Buffer.from('{ "error": "Provider error: ');

// --- connections -------------------------------------------------------------

/** $VELTO_SOCKET, else $HOME/.velto.sock, unless a path is given. */
export function socketPath(given) {
  if (given) return given;
  if (process.env.VELTO_SOCKET) return process.env.VELTO_SOCKET;
  return path.join(process.env.HOME || os.homedir(), '.velto.sock');
}

// One signal for a call: the caller's, and the time limit.
function callSignal(signal, timeoutMs) {
  const controller = new AbortController();
  const onAbort = () => controller.abort(signal.reason);
  if (signal) {
    if (signal.aborted) onAbort();
    else signal.addEventListener('abort', onAbort, { once: true });
  }
  let timer = null;
  if (timeoutMs !== null && timeoutMs !== undefined && timeoutMs !== Infinity) {
    timer = setTimeout(() => controller.abort(
      new TimeoutError(`no reply within ${timeoutMs} ms`)), timeoutMs);
  }
  const done = () => {
    if (timer) clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
  };
  return { signal: controller.signal, done };
}

const REFUSED = new Set(['ECONNRESET', 'EPIPE']);

// Frames of one connection: connects, sends request, yields each payload.
// Ends (returns) when the daemon hangs up between frames.
async function* framesOf(socketFile, request, maxFrameBytes, signal) {
  signal.throwIfAborted();
  const payload = Buffer.from(JSON.stringify(request), 'utf8');
  const header = Buffer.alloc(HEADER_BYTES);
  header.writeUInt32BE(payload.length);

  const socket = net.createConnection({ path: socketFile });
  const abort = () => socket.destroy(signal.reason);
  signal.addEventListener('abort', abort, { once: true });
  try {
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    }).catch((error) => {
      if (error === signal.reason) throw error;
      if (error.code === 'ENOENT' || error.code === 'ECONNREFUSED') {
        throw new DaemonNotRunning(`no daemon listens on ${socketFile}`);
      }
      throw new TransportError(`cannot connect to ${socketFile}: ${error.code || error.message}`);
    });
    socket.write(Buffer.concat([header, payload]));

    const pieces = [];
    let buffered = 0;
    let wanted = null; // the payload length of the frame being read
    try {
      for await (const piece of socket) {
        pieces.push(piece);
        buffered += piece.length;
        for (;;) {
          if (wanted === null) {
            if (buffered < HEADER_BYTES) break;
            const all = Buffer.concat(pieces);
            pieces.length = 0;
            pieces.push(all);
            wanted = all.readUInt32BE(0);
            if (wanted > maxFrameBytes) {
              throw new TransportError(`a reply frame of ${wanted} bytes is ` +
                `over the ${maxFrameBytes} bytes accepted`);
            }
          }
          if (buffered < HEADER_BYTES + wanted) break;
          const all = Buffer.concat(pieces);
          const frame = all.subarray(HEADER_BYTES, HEADER_BYTES + wanted);
          const rest = all.subarray(HEADER_BYTES + wanted);
          pieces.length = 0;
          if (rest.length) pieces.push(rest);
          buffered = rest.length;
          wanted = null;
          yield frame;
        }
      }
    } catch (error) {
      // A daemon that refused the request may reset the connection.
      if (!REFUSED.has(error.code)) {
        if (error === signal.reason || error instanceof VeltoError) throw error;
        throw new TransportError(`reading failed: ${error.code || error.message}`);
      }
    }
    if (buffered > 0) throw new TransportError('the reply was cut short');
  } finally {
    signal.removeEventListener('abort', abort);
    socket.destroy();
  }
}

// Yields the delta texts; returns the Reply of the final frame.
async function* piecesOf(frames, secrets) {
  let first = true;
  for await (const payload of frames) {
    first = false;
    const frame = parseFrame(payload);
    const delta = deltaOf(frame);
    if (delta === null) return replyOf(frame, secrets);
    yield delta;
  }
  if (first) {
    throw new ClosedWithoutReply('the daemon closed the connection without a reply');
  }
  throw new TransportError('the connection ended before the final reply frame');
}

/** A streamed chat: `for await (const piece of stream)` gives the text as it
 * arrives; afterwards `stream.reply` is the whole reply (also the
 * iteration's final value). Leaving the loop early abandons the request. */
export class Stream {
  #client;
  #request;
  #options;
  constructor(client, request, options) {
    this.#client = client;
    this.#request = request;
    this.#options = options;
    /** The whole reply, once the iteration is over. */
    this.reply = undefined;
  }

  #started = false;

  async* [Symbol.asyncIterator]() {
    // Each iteration would send the request anew: a stream is read once.
    if (this.#started) throw new TypeError('this stream has been read already');
    this.#started = true;
    this.reply = yield* this.#client._pieces(this.#request, this.#options);
    return this.reply;
  }
}

export class Client {
  /** socket: the socket's path (default $VELTO_SOCKET, else
   * $HOME/.velto.sock). timeout: milliseconds a call may take in all
   * (default 600000; each call may give its own). maxFrameBytes: larger
   * reply frames are refused with TransportError. */
  constructor({ socket, timeout = DEFAULT_TIMEOUT_MS, maxFrameBytes = MAX_FRAME_BYTES } = {}) {
    this.socket = socketPath(socket);
    this.timeout = timeout;
    this.maxFrameBytes = maxFrameBytes;
    this.#known = null;
  }

  #known; // the daemon's rows, asked once: a promise of their names

  // Refuses a provider the daemon does not have, before sending: the daemon
  // would close without a word.
  async #checkProvider(request, options) {
    if (typeof request.provider !== 'string') return;
    if (this.#known === null) {
      this.#known = this.info(options).then(knownRows);
      // A failed question is asked again next time.
      this.#known.catch(() => { this.#known = null; });
    }
    const known = await this.#known;
    if (known.length > 0 && !known.includes(request.provider)) {
      throw new UnknownProvider(request.provider, known);
    }
  }

  async* _frames(request, { signal, timeout } = {}) {
    const call = callSignal(signal, timeout === undefined ? this.timeout : timeout);
    try {
      if (!(isObject(request) && request.info === true)) {
        await this.#checkProvider(request, { signal: call.signal, timeout: null });
      }
      yield* framesOf(this.socket, request, this.maxFrameBytes, call.signal);
    } finally {
      call.done();
    }
  }

  async* _pieces(request, options) {
    return yield* piecesOf(this._frames(request, options), secretsOf(request));
  }

  async _lastFrame(request, options) {
    let last = null;
    for await (const payload of this._frames(request, options)) last = payload;
    if (last === null) {
      throw new ClosedWithoutReply('the daemon closed the connection without a reply');
    }
    return last;
  }

  /** One chat. request: {provider, messages, model, token, ...} as the
   * daemon reads it; options: {signal, timeout}. */
  async chat(request, options) {
    const pieces = this._pieces(chatRequest(request, false), options);
    for (;;) {
      const next = await pieces.next(); // an older daemon sends no deltas here
      if (next.done) return next.value;
    }
  }

  /** A chat whose text comes as it is made: see Stream. */
  stream(request, options) {
    return new Stream(this, chatRequest(request, true), options);
  }

  /** The provider's model names ({provider, token}; none: the daemon's own). */
  async models(request = {}, options) {
    const full = { ...request, list_models: true };
    return modelsOf(parseFrame(await this._lastFrame(full, options)), secretsOf(full));
  }

  /** Sends request as it stands; the reply's payload as text (a command's
   * answer byte for byte). ProviderError when the provider was not reached. */
  async relay(request, options) {
    const payload = await this._lastFrame(request, options);
    if (payload.subarray(0, DAEMON_ERROR.length).equals(DAEMON_ERROR)) {
      const error = errorOf(parseFrame(payload), secretsOf(request));
      if (error) throw error;
    }
    return payload.toString('utf8');
  }

  /** What the daemon says about itself; null from a daemon without info
   * requests (it relays them to its backend). */
  async info(options) {
    try {
      const frame = parseFrame(await this._lastFrame({ info: true }, options));
      return isObject(frame) && frame.name === 'veltod' && Number.isInteger(frame.protocol)
        ? frame : null;
    } catch (error) {
      if (error instanceof TransportError && !(error instanceof TimeoutError)) return null;
      throw error;
    }
  }
}

// The provider names an info reply lists; [] without one (an older daemon),
// when nothing can be checked.
function knownRows(info) {
  if (!info || !Array.isArray(info.providers)) return [];
  return info.providers.filter((row) => isObject(row) && typeof row.name === 'string')
    .map((row) => row.name);
}

function chatRequest(request, stream) {
  return stream ? { ...request, stream: true } : { ...request };
}

function modelsOf(frame, secrets) {
  const error = errorOf(frame, secrets);
  if (error) throw error;
  if (!isObject(frame) || !Array.isArray(frame.models)) {
    throw new TransportError('the reply is not a model list');
  }
  return frame.models.filter((name) => typeof name === 'string');
}

// For the tests: the request each call sends.
export const _requests = { chatRequest };
