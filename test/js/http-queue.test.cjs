'use strict';

// Drives examples/http-queue.js over loopback HTTP.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startQueue } = require('../../examples/http-queue.cjs');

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
    ['no id', { ...good, id: undefined }, /^id must be/],
    ['id 0', { ...good, id: '0' }, /^id must be .* from 1 to/],
    ['id not decimal', { ...good, id: '12ab' }, /^id must be/],
    ['id above 2^64 - 1', { ...good, id: '18446744073709551616' }, /^id must be/],
    ['id an unsafe number', { ...good, id: 2 ** 60 }, /^id must be/],
    ['score negative', { ...good, score: -1 }, /^score must be/],
    ['score a fraction', { ...good, score: 1.5 }, /^score must be/],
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

  assert.match((await call(queue, 'GET', '/participants/abc')).body.error, /^id must be/);
  assert.equal((await call(queue, 'DELETE', '/participants/99')).status, 404);
  assert.equal((await call(queue, 'PUT', '/participants/1', good)).status, 405);
  assert.equal((await call(queue, 'GET', '/elsewhere')).status, 404);
});

test('bodies and long polls are bounded', async (t) => {
  const queue = await withQueue(t, { maxBodyBytes: 100, maxWaitingPolls: 2, longPollMs: 60_000 });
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

  assert.equal((await call(queue, 'POST', '/participants', { id: '2', score: '1', window: 0, tags: [] })).status, 202);
  const held = [call(queue, 'GET', '/participants/2'), call(queue, 'GET', '/participants/2')];
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(await call(queue, 'GET', '/participants/2'),
    { status: 503, body: { error: 'too many waiting requests, try again later' } });

  // Cancelling answers the held polls; the bound then admits new ones.
  assert.deepEqual(await call(queue, 'DELETE', '/participants/2'),
    { status: 200, body: { id: '2', status: 'cancelled' } });
  for (const poll of await Promise.all(held)) {
    assert.deepEqual(poll, { status: 200, body: { id: '2', status: 'cancelled' } });
  }
  assert.equal((await call(queue, 'GET', '/participants/2')).status, 200);
});

test('closing answers open long polls and leaves no timer behind', async () => {
  const timers = () => process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout').length;
  const before = timers();
  const queue = await startQueue({ ...FAST, longPollMs: 60_000 });
  await call(queue, 'POST', '/participants', { id: '1', score: '1', window: 0, tags: ['a'], blockedTags: ['a'] });
  const held = call(queue, 'GET', '/participants/1');
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(timers() > before);
  const [poll] = await Promise.all([held, queue.close()]);
  assert.deepEqual(poll, { status: 503, body: { error: 'the service is shutting down' } });
  assert.equal(timers(), before);
});
