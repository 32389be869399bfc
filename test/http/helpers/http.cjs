'use strict';

// What the tests of examples/http-queue.cjs share: requests over loopback and
// a service started for one test.

const http = require('node:http');
const net = require('node:net');
const { once } = require('node:events');
const { startQueue } = require('../../../examples/http-queue.cjs');

const JSON_BODY = { 'content-type': 'application/json' };

// A loaded or emulated machine's event loop falls behind at times: no join
// is shed unless a test asks for it.
const NO_SHEDDING = { shedLagMs: 60_000, shedBusy: 1 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A join at score 1500 with a window of 0 and no tags.
const joinOf = (id) => ({ id, score: '1500', window: 0, tags: [] });

// One request on a connection of its own; resolves to { status, headers, text }.
function request(url, { method = 'GET', body, headers = {}, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, localAddress, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A request with a JSON body, if any; resolves to { status, body }.
async function call(queue, method, path, body, options) {
  const text = body === undefined || typeof body === 'string' ? body : JSON.stringify(body);
  const headers = body === undefined ? {} : JSON_BODY;
  const res = await request(queue.url + path, { method, body: text, headers, ...options });
  return { status: res.status, body: JSON.parse(res.text) };
}

// Waits until condition() holds (or resolves true), checking every few
// milliseconds, so that a slow machine (an emulated one, say) gets the time
// it needs.
async function until(condition, what) {
  for (const start = Date.now(); !(await condition());) {
    if (Date.now() - start > 30_000) throw new Error(`timed out waiting until ${what}`);
    await sleep(5);
  }
}

// One sample of /metrics, by its name and labels: metric(queue, 'matchmaking_away').
async function metric(queue, name) {
  const { text } = await request(`${queue.url}/metrics`);
  const sample = text.split('\n').find((line) => line.startsWith(`${name} `));
  if (sample === undefined) throw new Error(`no sample ${name} in /metrics`);
  return Number(sample.slice(name.length + 1));
}

async function startService(t, options) {
  const queue = await startQueue({ ...NO_SHEDDING, ...options });
  t.after(() => queue.close());
  return queue;
}

// A raw connection that collects what the server sends until it closes.
// One half open goes on sending after the server has ended its side.
async function connect(queue, { localAddress, allowHalfOpen = false } = {}) {
  const socket = net.connect({ port: queue.port, host: '127.0.0.1', localAddress, allowHalfOpen });
  await once(socket, 'connect');
  socket.on('error', () => {});
  let received = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => { received += chunk; });
  // Not once(): it rejects on 'error', and a connection the service cuts
  // with answers unread is reset.
  const closed = new Promise((resolve) => socket.once('close', () => resolve(received)));
  return { socket, closed, received: () => received };
}

module.exports = { JSON_BODY, sleep, joinOf, request, call, until, metric, startService, connect };
