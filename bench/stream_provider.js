#!/usr/bin/env node
// A provider that streams: HTTPS (HTTP/2 and HTTP/1.1 by ALPN) on 127.0.0.1.
// Each chat request is answered with an OpenAI-style event stream whose
// first event carries, as its text, the moment it was written (nanoseconds
// of the monotonic clock, the clock the daemon and first_delta read too),
// then a few more events and the end marker. first_delta measures how long
// that first event takes to reach a client through the daemon.
//
//   node stream_provider.js CERT KEY PORT
'use strict';

const fs = require('fs');
const http2 = require('http2');

const [cert, key, port] = process.argv.slice(2);

function event(text, finish) {
  const choice = {index: 0, delta: {content: text}};
  if (finish) choice.finish_reason = 'stop';
  return `data: ${JSON.stringify({choices: [choice]})}\n\n`;
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(cert),
  key: fs.readFileSync(key),
  allowHTTP1: true,
});
server.on('request', (req, res) => {
  req.on('data', () => {});
  req.on('end', () => {
    res.writeHead(200, {'content-type': 'text/event-stream'});
    // process.hrtime reads CLOCK_MONOTONIC.
    res.write(event(process.hrtime.bigint().toString(), false));
    setTimeout(() => {
      res.write(event(' and', false));
      res.end(event(' more', true) + 'data: [DONE]\n\n');
    }, 5);
  });
});
// Each event goes out as it is written: without this, Nagle's algorithm holds
// a small write back until the previous one is acknowledged.
server.on('secureConnection', (socket) => socket.setNoDelay(true));
server.listen(Number(port), '127.0.0.1');
