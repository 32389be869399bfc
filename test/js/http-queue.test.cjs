'use strict';

// Drives examples/http-queue.cjs over loopback HTTP, from code and as a command.

// Under wine, whose socket layer breaks undici's fetch, these tests are skipped.
const noFetch = process.platform === 'win32' && process.env.WINEPREFIX && "wine's socket layer breaks undici's fetch";
const test = noFetch ? (name, ...rest) => require('node:test')(name, { skip: noFetch }, rest.at(-1)) : require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const { startQueue } = require('../../examples/http-queue.cjs');

const SERVICE = path.join(__dirname, '..', '..', 'examples', 'http-queue.cjs');

// Fast widening so the tests see pairs made while participants wait.
const FAST = { widenEveryMs: 10, widenStep: 20, widenMax: 200, longPollMs: 200 };
const PATIENCE_POLLS = 3;

async function call(queue, method, path, body) {
  const res = await fetch(queue.url + path, {
    method,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

// Waits until condition() holds, checking every few milliseconds, so that a
// slow machine (an emulated one, say) gets the time it needs.
async function until(condition, what) {
  for (const start = Date.now(); !condition();) {
    if (Date.now() - start > 30_000) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

async function withQueue(t, options) {
  const queue = await startQueue({ ...FAST, ...options });
  t.after(() => queue.close());
  return queue;
}

test('every participant is paired exactly once or cancelled', async (t) => {
  const queue = await withQueue(t);
  // Scores 60 apart and an initial window of 0: nobody pairs on arrival, all
  // pairs come from widening. Two regions that refuse each other.
  const clients = Array.from({ length: 40 }, (_, i) => ({
    id: String(i + 1),
    score: 1000 + 60 * i,
    region: i % 2 ? 'eu' : 'na',
    cancels: i % 7 === 3,
  }));
  const cancel = async (c) => {
    c.askedToCancel = true;
    const cancelled = await call(queue, 'DELETE', `/participants/${c.id}`);
    assert.ok(cancelled.status === 200 || cancelled.status === 409, JSON.stringify(cancelled));
  };
  const finals = await Promise.all(clients.map(async (c) => {
    const other = c.region === 'eu' ? 'na' : 'eu';
    const joined = await call(queue, 'POST', '/participants',
      { id: c.id, score: String(c.score), window: 0, tags: [c.region], blockedTags: [other] });
    assert.ok(joined.status === 201 || joined.status === 202, JSON.stringify(joined));
    if (c.cancels) await cancel(c);
    // Someone left without a partner in reach gives up after a few polls.
    for (let polls = 1; ; polls++) {
      const { status, body } = await call(queue, 'GET', `/participants/${c.id}`);
      assert.equal(status, 200);
      if (body.status !== 'waiting') return body;
      if (polls === PATIENCE_POLLS) await cancel(c);
    }
  }));

  const byId = new Map(clients.map((c) => [c.id, c]));
  const peers = new Map();
  for (const result of finals) {
    if (result.status === 'cancelled') {
      assert.ok(byId.get(result.id).askedToCancel, `${result.id} was cancelled without asking`);
      continue;
    }
    assert.equal(result.status, 'paired');
    peers.set(result.id, result.peer);
  }
  for (const [id, peer] of peers) {
    assert.equal(peers.get(peer), id, `${id} is paired with ${peer}, but not the other way round`);
    const [a, b] = [byId.get(id), byId.get(peer)];
    assert.equal(a.region, b.region);
    assert.ok(Math.abs(a.score - b.score) <= FAST.widenMax);
  }
  assert.ok(peers.size >= 20, `only ${peers.size} paired`);

  const pairedId = peers.keys().next().value;
  assert.deepEqual(await call(queue, 'DELETE', `/participants/${pairedId}`), {
    status: 409,
    body: { error: `participant ${pairedId} is already paired with ${peers.get(pairedId)}` },
  });
});

test('a join pairs at once when a partner fits, and ids read as plain decimals', async (t) => {
  const queue = await withQueue(t, { widenEveryMs: 60_000 });
  assert.deepEqual(await call(queue, 'POST', '/participants', { id: '007', score: 1500, window: 10, tags: [] }),
    { status: 202, body: { id: '7', status: 'waiting' } });
  assert.deepEqual(await call(queue, 'POST', '/participants', { id: 8, score: '1505', window: 10, tags: [] }),
    { status: 201, body: { id: '8', status: 'paired', peer: '7' } });
  assert.deepEqual(await call(queue, 'GET', '/participants/7'),
    { status: 200, body: { id: '7', status: 'paired', peer: '8' } });
  assert.equal((await call(queue, 'POST', '/participants', { id: '7', score: 1, window: 1, tags: [] })).status, 409);
});

test('bad requests are refused with a clear message', async (t) => {
  const queue = await withQueue(t);
  const good = { id: '1', score: '1500', window: 10, tags: ['eu'] };
  const cases = [
    ['not JSON', '{"id": ', /valid JSON/],
    ['an array', '[]', /JSON object/],
    ['null', 'null', /JSON object/],
    ['unknown field', { ...good, windw: 10 }, /unknown field "windw"/],
    ['no id', { ...good, id: undefined }, /^id must be a decimal string, a bigint or a non-negative safe integer; got undefined$/],
    ['id 0', { ...good, id: '0' }, /^id is 0; ids start at 1/],
    ['id not decimal', { ...good, id: '12ab' }, /^id has trailing text: "12ab"$/],
    ['id negative', { ...good, id: '-5' }, /^id has a sign: "-5"$/],
    ['id above 2^64 - 1', { ...good, id: '18446744073709551616' }, /^id is more than 2\^64 - 1/],
    ['id an unsafe number', { ...good, id: 2 ** 60 }, /^id is an unsafe number/],
    ['score negative', { ...good, score: -1 }, /^participant.score is negative: -1$/],
    ['score a fraction', { ...good, score: 1.5 }, /^participant.score has a fraction: 1.5$/],
    ['score with an exponent', { ...good, score: '1e+3' }, /^participant.score has an exponent/],
    ['window missing', { ...good, window: undefined }, /^window must be an integer from 0 to 200/],
    ['window negative', { ...good, window: -1 }, /^window must be/],
    ['window too wide', { ...good, window: 201 }, /^window must be/],
    ['window a string', { ...good, window: '10' }, /^window must be/],
    ['tags missing', { ...good, tags: undefined }, /^tags must be an array/],
    ['a tag not a string', { ...good, tags: ['eu', 1] }, /^tags must be an array/],
    ['too many tags', { ...good, tags: Array.from({ length: 17 }, (_, i) => `t${i}`) }, /^tags must be .* at most 16/],
    ['a tag too long', { ...good, tags: ['x'.repeat(65)] }, /^tags must be/],
    ['blockedTags not an array', { ...good, blockedTags: 'eu' }, /^blockedTags must be/],
  ];
  for (const [name, body, message] of cases) {
    const { status, body: answer } = await call(queue, 'POST', '/participants', body);
    assert.equal(status, 400, name);
    assert.match(answer.error, message, name);
  }
  // None of them joined.
  assert.equal((await call(queue, 'GET', '/participants/1')).status, 404);
  assert.equal((await call(queue, 'POST', '/participants', good)).status, 202);

  assert.match((await call(queue, 'GET', '/participants/abc')).body.error, /^id is not a decimal number/);
  assert.equal((await call(queue, 'DELETE', '/participants/99')).status, 404);
  assert.equal((await call(queue, 'PUT', '/participants/1', good)).status, 405);
  assert.equal((await call(queue, 'GET', '/elsewhere')).status, 404);
});

test('bodies and long polls are bounded', async (t) => {
  const queue = await withQueue(t, { maxBodyBytes: 100, maxWaitingPolls: 3, longPollMs: 60_000 });
  const big = { id: '1', score: '1', window: 0, tags: ['x'.repeat(60)], blockedTags: ['y'.repeat(60)] };
  assert.deepEqual(await call(queue, 'POST', '/participants', big),
    { status: 413, body: { error: 'body exceeds 100 bytes' } });

  // The same oversized body sent in chunks, with no length announced.
  const chunked = await new Promise((resolve, reject) => {
    const req = http.request(`${queue.url}/participants`, { method: 'POST' }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    for (let i = 0; i < 10; i++) req.write('x'.repeat(50));
    req.end();
  });
  assert.equal(chunked, 413);

  // Id 2 may hold two polls, id 3 takes the last slot, and id 4 finds none.
  for (const id of ['2', '3', '4']) {
    assert.equal((await call(queue, 'POST', '/participants', { id, score: '1', window: 0, tags: ['x'], blockedTags: ['x'] })).status, 202);
  }
  const held = [call(queue, 'GET', '/participants/2'), call(queue, 'GET', '/participants/2')];
  await until(() => queue.openPolls === 2, 'both polls of id 2 are held');
  assert.deepEqual(await call(queue, 'GET', '/participants/2'),
    { status: 429, body: { error: 'participant 2 already has 2 open polls' } });
  const third = call(queue, 'GET', '/participants/3');
  await until(() => queue.openPolls === 3, 'the poll of id 3 is held');
  assert.deepEqual(await call(queue, 'GET', '/participants/4'),
    { status: 503, body: { error: 'too many waiting requests, try again later' } });

  // Cancelling answers the held polls; the bound then admits new ones.
  assert.deepEqual(await call(queue, 'DELETE', '/participants/2'),
    { status: 200, body: { id: '2', status: 'cancelled' } });
  for (const poll of await Promise.all(held)) {
    assert.deepEqual(poll, { status: 200, body: { id: '2', status: 'cancelled' } });
  }
  const fourth = call(queue, 'GET', '/participants/4');
  await call(queue, 'DELETE', '/participants/3');
  await call(queue, 'DELETE', '/participants/4');
  assert.deepEqual((await Promise.all([third, fourth])).map((poll) => poll.body),
    [{ id: '3', status: 'cancelled' }, { id: '4', status: 'cancelled' }]);
});

test('a waiting participant expires; its outcome is kept a while, then the id may join again', async (t) => {
  const queue = await withQueue(t, { maxWaitMs: 40, resultKeepMs: 100, longPollMs: 60_000 });
  const lonely = { id: '1', score: '1', window: 0, tags: ['a'], blockedTags: ['a'] };
  assert.equal((await call(queue, 'POST', '/participants', lonely)).status, 202);
  assert.deepEqual(await call(queue, 'GET', '/participants/1'), { status: 200, body: { id: '1', status: 'expired' } });
  assert.equal((await call(queue, 'POST', '/participants', lonely)).status, 409);
  assert.deepEqual(await call(queue, 'DELETE', '/participants/1'), { status: 200, body: { id: '1', status: 'expired' } });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal((await call(queue, 'GET', '/participants/1')).status, 404);
  assert.equal((await call(queue, 'POST', '/participants', lonely)).status, 202);
});

test('closing answers open long polls and leaves no timer behind', { skip: process.versions.bun &&
  "Bun's getActiveResourcesInfo lists no timers" }, async (t) => {
  const timers = () => process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout').length;
  const before = timers();
  const queue = await withQueue(t, { longPollMs: 60_000 });
  await call(queue, 'POST', '/participants', { id: '1', score: '1', window: 0, tags: ['a'], blockedTags: ['a'] });
  const held = call(queue, 'GET', '/participants/1');
  await until(() => queue.openPolls === 1, 'the poll is held');
  assert.ok(timers() > before);
  const [poll] = await Promise.all([held, queue.close()]);
  assert.deepEqual(poll, { status: 503, body: { error: 'the service is shutting down' } });
  assert.equal(timers(), before);
});

test('closing cuts a connection still busy after the grace period', async (t) => {
  const queue = await withQueue(t, { shutdownGraceMs: 100 });
  const socket = require('node:net').connect(queue.port, '127.0.0.1');
  await once(socket, 'connect');
  socket.on('error', () => {});
  socket.write('POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Length: 100\r\n\r\n{');
  await new Promise((resolve) => setTimeout(resolve, 50));
  await Promise.all([queue.close(), once(socket, 'close')]);
});

// Runs the service as a command; resolves to { code, signal, stdout, stderr } at its exit.
function runService(args, onListening) {
  const child = spawn(process.execPath, [SERVICE, ...args], { stdio: ['ignore', 'pipe', 'pipe'], timeout: 20_000 });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
    const url = /matchmaking on (http:\S+)\/participants\n/.exec(stdout)?.[1];
    if (url !== undefined && onListening !== undefined) {
      onListening({ url }, child);
      onListening = undefined;
    }
  });
  return once(child, 'exit').then(([code, signal]) => ({ code, signal, stdout, stderr }));
}

test('the command refuses a port taken or invalid with a message and a non-zero exit', async (t) => {
  const taken = http.createServer();
  taken.listen(0, '127.0.0.1');
  await once(taken, 'listening');
  t.after(() => taken.close());
  const { port } = taken.address();
  const cases = [
    [[String(port)], 1, `http-queue: port ${port} on 127.0.0.1 is already in use\n`],
    [['abc'], 2, 'http-queue: invalid port "abc": give one number from 0 to 65535\n'],
    [['70000'], 2, 'http-queue: invalid port "70000": give one number from 0 to 65535\n'],
    [['-1'], 2, 'http-queue: invalid port "-1": give one number from 0 to 65535\n'],
    [['80', '81'], 2, 'http-queue: invalid port "80 81": give one number from 0 to 65535\n'],
  ];
  await Promise.all(cases.map(async ([args, code, message]) => {
    const run = await runService(args);
    assert.deepEqual([run.code, run.stderr, run.stdout], [code, message, ''], args.join(' '));
  }));
});

test('SIGTERM and SIGINT answer the open long polls, then the service exits', async () => {
  await Promise.all(['SIGTERM', 'SIGINT'].map(async (signal) => {
    let poll;
    const exited = runService(['0'], async (queue, child) => {
      await call(queue, 'POST', '/participants', { id: '1', score: '1', window: 0, tags: ['a'], blockedTags: ['a'] });
      poll = call(queue, 'GET', '/participants/1');
      await new Promise((resolve) => setTimeout(resolve, 200));
      child.kill(signal);
    });
    const run = await exited;
    assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], signal);
    assert.deepEqual(await poll, { status: 503, body: { error: 'the service is shutting down' } });
  }));
});
