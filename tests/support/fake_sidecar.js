// A stand-in for the plugin sidecar: connects to 127.0.0.1:$ORVEX_PORT and
// answers newline-delimited JSON-RPC requests. FAKE_SIDECAR_MODE picks the
// behaviour under test:
//   answer (default)  plugin.list, plugin.hooks and ping are answered
//   delay             answers after FAKE_SIDECAR_DELAY_MS (only the method
//                     FAKE_SIDECAR_DELAY_METHOD when that is set)
//   never-connect     stays alive without connecting
//   late-connect      connects after FAKE_SIDECAR_CONNECT_DELAY_MS
//   die               answers, and exits with status 3 FAKE_SIDECAR_DIE_MS after
//                     its first request (the host has taken the link by then)
//   cut               sends half of a reply, then closes the connection
//   oversized         answers with a line longer than 16 MiB
//   mismatch          answers with an id that is not the request's
//   invalid-once      the first reply has a string id, later ones are fine
//   exit-at-once      exits with status 5 before connecting
//   stubborn          answers, but ignores SIGTERM
//   linger            answers, and stays alive when the link closes (a
//                     sidecar that never notices its host is gone)
//   deep              answers plugin.hooks with as many nested arrays as
//                     its params' "depth" says
// FAKE_SIDECAR_LOG names a file that gets one JSON line at start ({"port",
// "config"}) and one per request ({"id","method","hookName"}).
// FAKE_SIDECAR_PLUGINS (a JSON array) is the plugin list; FAKE_SIDECAR_HOOK_RESULT
// (JSON) the result of plugin.hooks; FAKE_SIDECAR_REPLY_BYTES makes every
// plugin.hooks result {"data": <that many "x">}.
'use strict';
const net = require('net');
const fs = require('fs');

const env = process.env;
const mode = env.FAKE_SIDECAR_MODE || 'answer';
const port = Number(env.ORVEX_PORT);

function log(record) {
  if (env.FAKE_SIDECAR_LOG) fs.appendFileSync(env.FAKE_SIDECAR_LOG, JSON.stringify(record) + '\n');
}

log({ port, config: env.ORVEX_PLUGIN_CONFIG ? JSON.parse(env.ORVEX_PLUGIN_CONFIG) : null, pid: process.pid });

const plugins = env.FAKE_SIDECAR_PLUGINS ? JSON.parse(env.FAKE_SIDECAR_PLUGINS)
                                         : [{ id: 'from-sidecar', tools: ['t1'] }];
const hookResult = env.FAKE_SIDECAR_HOOK_RESULT ? JSON.parse(env.FAKE_SIDECAR_HOOK_RESULT) : { sidecar: true };
const bigReply = env.FAKE_SIDECAR_REPLY_BYTES ? 'x'.repeat(Number(env.FAKE_SIDECAR_REPLY_BYTES)) : null;
let replies = 0;
let dying = false;

function resultFor(request) {
  switch (request.method) {
    case 'plugin.list': return { plugins };
    case 'plugin.hooks': return bigReply !== null ? { data: bigReply } : hookResult;
    case 'ping': return { pong: true };
    default: return null;
  }
}

function answer(socket, request) {
  replies += 1;
  if (mode === 'cut') {
    socket.end('{"id":' + request.id + ',"result":{"pa');
    return;
  }
  if (mode === 'oversized') {
    // Not JSON from its first byte: the test is about the bound, not the parser.
    socket.write('y'.repeat(16 * 1024 * 1024 + 16) + '\n');
    return;
  }
  if (mode === 'deep' && request.method === 'plugin.hooks') {
    const depth = Number(request.params.depth);
    socket.write('{"id":' + request.id + ',"result":' + '['.repeat(depth) + ']'.repeat(depth) + '}\n');
    return;
  }
  if (mode === 'invalid-once' && replies === 1) {
    socket.write('{"id":"' + request.id + '","result":{}}\n');
    return;
  }
  const id = mode === 'mismatch' ? request.id + 100 : request.id;
  socket.write(JSON.stringify({ jsonrpc: '2.0', id, result: resultFor(request) }) + '\n');
}

function serve(socket) {
  let pending = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      const request = JSON.parse(line);
      // Counted from the first request, not from the start: a child that
      // died before the host had checked and taken its connection would
      // fail the start itself on a slow machine.
      if (mode === 'die' && !dying) {
        dying = true;
        setTimeout(() => process.exit(3), Number(env.FAKE_SIDECAR_DIE_MS || 200));
      }
      log({ id: request.id, method: request.method, hookName: request.params ? request.params.hookName : undefined });
      const delayed = mode === 'delay' &&
                      (!env.FAKE_SIDECAR_DELAY_METHOD || env.FAKE_SIDECAR_DELAY_METHOD === request.method);
      if (delayed) {
        setTimeout(() => answer(socket, request), Number(env.FAKE_SIDECAR_DELAY_MS || 2000));
      } else {
        answer(socket, request);
      }
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    if (mode === 'linger') {
      setInterval(() => {}, 1000);
    } else {
      process.exit(0);
    }
  });
}

function connect() {
  const socket = net.connect({ host: '127.0.0.1', port }, () => serve(socket));
  socket.on('error', () => process.exit(2));
}

if (mode === 'stubborn') process.on('SIGTERM', () => {});

if (mode === 'exit-at-once') {
  process.exit(5);
} else if (mode === 'never-connect') {
  setInterval(() => {}, 1000);
} else if (mode === 'late-connect') {
  setTimeout(connect, Number(env.FAKE_SIDECAR_CONNECT_DELAY_MS || 500));
} else {
  connect();
}
