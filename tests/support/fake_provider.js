#!/usr/bin/env node
// A scriptable stand-in for the LLM providers, for the integration tests.
//
// It serves HTTPS (HTTP/2 and HTTP/1.1 through ALPN) with the certificate and
// key given on the command line, and plain HTTP for the providers on the local
// machine. Tests script an answer per method and path and read back every
// request it saw. Only Node's standard library is used.
//
//   node fake_provider.js [--plain N] CERT_FILE KEY_FILE [CERT_FILE KEY_FILE]...
//
// Each further certificate and key is one more HTTPS server answering as
// the first does (a certificate a client must refuse, say); --plain N adds
// N more plain HTTP servers answering as the first does (hosts of their own
// for rows that must not share a connection).
//
// Control channel: one JSON object per line on standard input, one JSON
// object per line in answer on standard output. The first line written is
// {"https_port": N, "http_port": M, "other_https_ports": [P, ...],
// "other_http_ports": [Q, ...]} once every server listens on 127.0.0.1.
//
//   {"cmd": "script", "method": "POST", "path": "/v1/chat/completions",
//    "answer": ANSWER}                       -> {"ok": true}
//   {"cmd": "script", "method": ..., "path": ...,
//    "answers": [ANSWER, ...]}               -> {"ok": true}  (each request
//                                               takes the next; the last stays)
//   {"cmd": "requests"}                       -> {"ok": true, "requests": [...]}
//   {"cmd": "count"}                          -> {"ok": true, "count": N}
//   {"cmd": "reset"}                          -> {"ok": true}  (scripts and records)
//   {"cmd": "release"}                        -> {"ok": true}
//   {"cmd": "held"}                           -> {"ok": true, "held": N}
//   {"cmd": "close_connections"}              -> {"ok": true}  (every open
//                                               connection ends as a server
//                                               going away ends it: HTTP/2
//                                               with a GOAWAY, HTTP/1.1 with
//                                               a close)
//
// ANSWER members, all optional:
//   status        HTTP status (200)
//   headers       [[name, value], ...] sent in this order
//   body          text sent as UTF-8, or
//   body_base64   bytes sent as they are
//   echo          true: every "{{request_body}}" in the body becomes the
//                 request's body written as the inside of a JSON string
//   encoding      "gzip", "deflate", "br" or "zstd": the body is compressed
//                 (zstd with the zstd command) and Content-Encoding is set
//   delay_ms      wait this long before answering
//   never         true: never answer; the request stays open
//   reset         true: no answer at all: once the request has arrived, reset
//                 its stream (HTTP/2, INTERNAL_ERROR) or drop the connection
//                 (HTTP/1.1)
//   goaway        true: no answer at all: once the request has arrived, the
//                 connection ends with a GOAWAY (HTTP/2, NO_ERROR) whose
//                 last stream is one before the request's, which was thus
//                 never processed; HTTP/1.1: the connection is dropped
//   tcp_reset     true: an HTTP/1.1 connection that reset or drop_after
//                 drops is reset (a TCP RST) instead of closed
//   early         true: answer as soon as the request's headers arrive,
//                 reading none of its body, then reset the stream (HTTP/2,
//                 CANCEL: Node sends no NO_ERROR reset for a stream whose
//                 request is unread) or drop the connection (HTTP/1.1); the
//                 record is made at once, with an empty body
//   drop_after    send the headers (with the full Content-Length) and this
//                 many body bytes, then reset the stream (HTTP/2) or drop
//                 the connection (HTTP/1.1); with chunks: this many chunks
//   chunks        [{body_base64 or body (text), delay_ms, hold}, ...]: the
//                 body is sent as these pieces in turn (no Content-Length:
//                 HTTP/1.1 chunked encoding, HTTP/2 DATA frames;
//                 Content-Type text/event-stream unless headers name one),
//                 each after waiting delay_ms; a held piece also waits for
//                 a release. body, echo and encoding are then unused
//
// Held pieces: "release" lets the longest-waiting one go, or, when none
// waits, the next one to reach its hold (so a release never gets lost to a
// race); "held" counts the pieces waiting now.
//
// An unscripted request is answered 404 with {"error":"not scripted"}.
//
// Each record: method, path, http_version ("2.0" or "1.1"), headers as
// [[name, value], ...] in the order received (pseudo-headers included for
// HTTP/2), body_base64, tls, connection (a number per TCP connection, so
// requests that share one have the same number), answered (the whole answer
// was handed to the transport), aborted (the client went away before that),
// chunks_sent (pieces of a chunked answer written so far).
'use strict';

const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const readline = require('readline');
const zlib = require('zlib');
const { execFileSync } = require('child_process');

const CONNECTION_ID = Symbol('connection id');
let connectionCount = 0;

let scripts = new Map();   // "METHOD PATH" -> [answer, ...]
let records = [];
let heldPieces = [];       // functions that send a held piece, oldest first
let releases = 0;          // releases given while no piece was held
const sessions = new Set();     // open HTTP/2 sessions
const plainSockets = new Set(); // open connections of the plain server

function pairsFromRaw(raw) {
  const pairs = [];
  for (let i = 0; i + 1 < raw.length; i += 2) pairs.push([raw[i], raw[i + 1]]);
  return pairs;
}

function connectionOf(req) {
  // HTTP/1.1: the socket itself; HTTP/2: the session's socket (a proxy that
  // passes property reads through to the TLS socket).
  const socket = req.stream ? req.stream.session.socket : req.socket;
  return socket ? socket[CONNECTION_ID] || 0 : 0;
}

function encodeBody(body, encoding) {
  switch (encoding) {
    case 'gzip': return zlib.gzipSync(body);
    case 'deflate': return zlib.deflateSync(body);
    case 'br': return zlib.brotliCompressSync(body);
    case 'zstd': return execFileSync('zstd', ['-q', '-c'], { input: body });
    default: return body;
  }
}

function answerBody(answer, requestBody) {
  let body;
  if (answer.body_base64 !== undefined) {
    body = Buffer.from(answer.body_base64, 'base64');
  } else {
    let text = answer.body === undefined ? '' : answer.body;
    if (answer.echo) {
      const inside = JSON.stringify(requestBody.toString('utf8')).slice(1, -1);
      text = text.split('{{request_body}}').join(inside);
    }
    body = Buffer.from(text, 'utf8');
  }
  return encodeBody(body, answer.encoding);
}

// Cuts the answer short. HTTP/2 resets the stream: the RST_STREAM frame
// goes out behind the DATA already written, so the client gets the partial
// body and then the error, and the connection stays usable. HTTP/1.1 has no
// such frame: the connection itself goes, a moment after the partial body
// left.
function dropAnswer(req, res, answer) {
  if (req.stream) {
    req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  } else {
    const socket = res.socket;
    setTimeout(() => dropSocket(socket, answer), 50);
  }
}

// Ends an HTTP/1.1 connection at once: closed, or reset when asked.
function dropSocket(socket, answer) {
  if (!socket) return;
  if (answer.tcp_reset) {
    socket.resetAndDestroy();
  } else {
    socket.destroy();
  }
}

// Refuses the request's stream by ending its connection: the GOAWAY says
// no stream from this one on was processed, then the connection closes.
function goAway(req) {
  if (!req.stream) {
    req.socket.destroy();
    return;
  }
  const session = req.stream.session;
  session.goaway(http2.constants.NGHTTP2_NO_ERROR,
                 Math.max(0, req.stream.id - 2));
  session.close();
  req.stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
}

// Waits for a release before calling send (at once if one is in store).
function hold(res, send) {
  if (releases > 0) {
    releases--;
    send();
    return;
  }
  heldPieces.push(send);
  res.on('close', () => {
    heldPieces = heldPieces.filter((waiting) => waiting !== send);
  });
}

function release() {
  const send = heldPieces.shift();
  if (send) {
    send();
  } else {
    releases++;
  }
}

// The answer for key, or undefined: the first of its list, which a taken
// answer leaves unless it is the last.
function scriptedAnswer(key, take) {
  const answers = scripts.get(key);
  if (!answers) return undefined;
  return take && answers.length > 1 ? answers.shift() : answers[0];
}

// Sends the answer as its scripted pieces, one after another; the answer is
// complete once the last piece and the end are handed to the transport.
function respondInChunks(req, res, answer, record) {
  res.statusCode = answer.status || 200;
  let typed = false;
  for (const [name, value] of answer.headers || []) {
    res.setHeader(name, value);
    if (name.toLowerCase() === 'content-type') typed = true;
  }
  if (!typed) res.setHeader('Content-Type', 'text/event-stream');
  const chunks = answer.chunks;
  const gone = () => res.destroyed || res.writableEnded;
  const next = () => {
    if (gone()) return;
    const sent = record.chunks_sent;
    if (sent === answer.drop_after) {
      if (sent === 0) res.flushHeaders();
      dropAnswer(req, res, answer);
      return;
    }
    if (sent === chunks.length) {
      res.end(() => { record.answered = true; });
      return;
    }
    const piece = chunks[sent];
    const send = () => {
      if (gone()) return;
      record.chunks_sent++;
      res.write(piece.body_base64 !== undefined
                    ? Buffer.from(piece.body_base64, 'base64')
                    : Buffer.from(piece.body || '', 'utf8'), next);
    };
    const ready = piece.hold ? () => { if (!gone()) hold(res, send); } : send;
    if (piece.delay_ms) {
      setTimeout(ready, piece.delay_ms);
    } else {
      ready();
    }
  };
  next();
}

function respond(req, res, answer, body, record) {
  if (answer.never) return;
  if (answer.goaway) {
    goAway(req);
    return;
  }
  if (answer.reset) {
    if (req.stream) {
      req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    } else {
      dropSocket(req.socket, answer);
    }
    return;
  }
  if (answer.chunks) {
    respondInChunks(req, res, answer, record);
    return;
  }
  const headers = answer.headers || [];
  const send = () => {
    if (res.destroyed || res.writableEnded) return;
    res.statusCode = answer.status || 200;
    for (const [name, value] of headers) res.setHeader(name, value);
    if (answer.encoding) res.setHeader('Content-Encoding', answer.encoding);
    res.setHeader('Content-Length', String(body.length));
    if (answer.drop_after !== undefined) {
      res.write(body.subarray(0, answer.drop_after),
                () => dropAnswer(req, res, answer));
      return;
    }
    res.end(body, () => { record.answered = true; });
  };
  if (answer.delay_ms) {
    setTimeout(send, answer.delay_ms);
  } else {
    send();
  }
}

// Answers without reading the request body, the way a server refusing an
// upload does, and ends the exchange while the client may still be sending.
// Unread, the body stops at the flow-control window (HTTP/2) or the socket
// buffers (HTTP/1.1).
function answerEarly(req, res, answer, record) {
  res.statusCode = answer.status || 200;
  for (const [name, value] of answer.headers || []) res.setHeader(name, value);
  const body = answerBody(answer, Buffer.alloc(0));
  res.setHeader('Content-Length', String(body.length));
  // The response lets go of its socket once it is finished.
  const socket = req.stream ? null : res.socket;
  res.end(body, () => {
    record.answered = true;
    if (req.stream) {
      req.stream.close(http2.constants.NGHTTP2_CANCEL);
    } else {
      socket.destroy();
    }
  });
}

function handle(req, res, tls) {
  const chunks = [];
  const record = {
    method: req.method,
    path: req.url,
    http_version: req.httpVersion,
    headers: pairsFromRaw(req.rawHeaders),
    body_base64: '',
    tls,
    connection: connectionOf(req),
    answered: false,
    aborted: false,
    chunks_sent: 0,
  };
  // The answer is complete once its last byte is handed to the transport;
  // a close before that means the client (or a drop) cut the exchange short.
  const onClose = () => {
    if (!record.answered) record.aborted = true;
  };
  if (req.stream) {
    req.stream.on('close', onClose);
  } else {
    res.on('close', onClose);
  }
  const key = `${req.method} ${req.url}`;
  const early = scriptedAnswer(key, false);
  if (early && early.early) {
    records.push(record);
    answerEarly(req, res, scriptedAnswer(key, true), record);
    return;
  }
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    record.body_base64 = body.toString('base64');
    records.push(record);
    const answer = scriptedAnswer(key, true) ||
        { status: 404, body: '{"error":"not scripted"}' };
    let encoded;
    try {
      encoded = answerBody(answer, body);
    } catch (err) {
      process.stderr.write(`fake provider: cannot build answer: ${err}\n`);
      res.statusCode = 500;
      res.end();
      return;
    }
    respond(req, res, answer, encoded, record);
  });
}

function countConnections(server) {
  server.on('connection', (socket) => {
    socket[CONNECTION_ID] = ++connectionCount;
    plainSockets.add(socket);
    socket.on('close', () => plainSockets.delete(socket));
  });
}

// Ends every open connection the way a server going away does.
function closeConnections() {
  for (const session of sessions) session.close();
  for (const socket of plainSockets) socket.end();
}

function command(line) {
  let message;
  try {
    message = JSON.parse(line);
  } catch (err) {
    return { ok: false, error: `bad command: ${err.message}` };
  }
  switch (message.cmd) {
    case 'script':
      scripts.set(`${message.method} ${message.path}`,
                  message.answers || [message.answer || {}]);
      return { ok: true };
    case 'requests':
      return { ok: true, requests: records };
    case 'count':
      return { ok: true, count: records.length };
    case 'reset':
      scripts = new Map();
      records = [];
      heldPieces = [];
      releases = 0;
      return { ok: true };
    case 'release':
      release();
      return { ok: true };
    case 'held':
      return { ok: true, held: heldPieces.length };
    case 'close_connections':
      closeConnections();
      return { ok: true };
    default:
      return { ok: false, error: `unknown command: ${message.cmd}` };
  }
}

function secureServer(certFile, keyFile) {
  const secure = http2.createSecureServer({
    cert: fs.readFileSync(certFile),
    key: fs.readFileSync(keyFile),
    allowHTTP1: true,
    ALPNProtocols: ['h2', 'http/1.1'],
  }, (req, res) => handle(req, res, true));
  // A TLS socket wraps the TCP socket the 'connection' event saw; number the
  // TLS socket, which is what requests lead back to.
  secure.on('secureConnection', (socket) => {
    socket[CONNECTION_ID] = ++connectionCount;
  });
  secure.on('sessionError', () => {});
  secure.on('session', (session) => {
    sessions.add(session);
    session.on('close', () => sessions.delete(session));
  });
  // A client refusing the certificate aborts the handshake.
  secure.on('tlsClientError', () => {});
  return secure;
}

function plainServer() {
  const plain = http.createServer((req, res) => handle(req, res, false));
  countConnections(plain);
  plain.keepAliveTimeout = 60000;
  return plain;
}

function main() {
  const args = process.argv.slice(2);
  let plainCount = 1;
  if (args[0] === '--plain') {
    plainCount += Number(args[1]);
    args.splice(0, 2);
  }
  if (args.length < 2 || args.length % 2 !== 0 || !(plainCount >= 1)) {
    process.stderr.write('usage: fake_provider.js [--plain N] ' +
                         'CERT_FILE KEY_FILE [CERT_FILE KEY_FILE]...\n');
    process.exit(2);
  }
  const secures = [];
  for (let i = 0; i < args.length; i += 2)
    secures.push(secureServer(args[i], args[i + 1]));
  const plains = [];
  for (let i = 0; i < plainCount; i++) plains.push(plainServer());

  let listening = 0;
  const ready = () => {
    if (++listening < secures.length + plains.length) return;
    process.stdout.write(JSON.stringify({
      https_port: secures[0].address().port,
      http_port: plains[0].address().port,
      other_https_ports: secures.slice(1).map((s) => s.address().port),
      other_http_ports: plains.slice(1).map((s) => s.address().port),
    }) + '\n');
  };
  for (const secure of secures) secure.listen(0, '127.0.0.1', ready);
  for (const plain of plains) plain.listen(0, '127.0.0.1', ready);

  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => {
    process.stdout.write(JSON.stringify(command(line)) + '\n');
  });
  // The test that started us is gone or done.
  input.on('close', () => process.exit(0));
}

main();
