'use strict';

// Drives examples/http-queue.cjs over loopback HTTP, from code and as a command.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const {
  JSON_BODY, sleep, joinOf, request, call, until, metric, startService, connect,
} = require('./helpers/http.cjs');

const SERVICE = path.join(__dirname, '..', '..', 'examples', 'http-queue.cjs');

// Fast widening so the tests see pairs made while participants wait.
const FAST = { widenEveryMs: 10, widenStep: 20, widenMax: 200, longPollMs: 200 };
const PATIENCE_POLLS = 3;

const withQueue = (t, options) => startService(t, { ...FAST, ...options });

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

test('a join pairs at once when a partner fits, and ids read as the queue keys them', async (t) => {
  const queue = await withQueue(t, { widenEveryMs: 60_000 });
  assert.deepEqual(await call(queue, 'POST', '/participants', { id: '007', score: 1500, window: 10, tags: [] }),
    { status: 202, body: { id: '007', status: 'waiting' } });
  assert.deepEqual(await call(queue, 'POST', '/participants', { id: 8, score: '1505', window: 10, tags: [] }),
    { status: 201, body: { id: '8', status: 'paired', peer: '007' } });
  assert.deepEqual(await call(queue, 'GET', '/participants/007'),
    { status: 200, body: { id: '007', status: 'paired', peer: '8' } });
  assert.equal((await call(queue, 'POST', '/participants', { id: '007', score: 1, window: 1, tags: [] })).status, 409);
  // Any string id, named in the path percent-encoded.
  const id = 'eu/user 8f3a?';
  assert.equal((await call(queue, 'POST', '/participants', { id, score: 1, window: 0, tags: [] })).status, 202);
  assert.deepEqual(await call(queue, 'DELETE', `/participants/${encodeURIComponent(id)}`),
    { status: 200, body: { id, status: 'cancelled' } });
  assert.equal((await call(queue, 'GET', '/participants/%E0%A4%A')).status, 400);
});

test('bad requests are refused with a clear message', async (t) => {
  const queue = await withQueue(t);
  const good = { id: '1', score: '1500', window: 10, tags: ['eu'] };
  const cases = [
    ['not JSON', '{"id": ', /valid JSON/],
    ['an array', '[]', /JSON object/],
    ['null', 'null', /JSON object/],
    ['unknown field', { ...good, windw: 10 }, /unknown field "windw"/],
    ['no id', { ...good, id: undefined }, /^id must be a string, a bigint or a non-negative safe integer; got undefined$/],
    ['id empty', { ...good, id: '' }, /^id is empty/],
    ['id too long', { ...good, id: 'x'.repeat(257) }, /^id is longer than 256 characters/],
    ['id negative', { ...good, id: -5 }, /^id is negative: -5$/],
    ['id an unsafe number', { ...good, id: 2 ** 60 }, /^id is an unsafe number/],
    // URL parsing drops dot segments, percent-encoded too: no path names them.
    ['id "."', { ...good, id: '.' }, /^id "\." cannot be named in a path$/],
    ['id ".."', { ...good, id: '..' }, /^id "\.\." cannot be named in a path$/],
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

  assert.deepEqual(await call(queue, 'GET', '/participants/abc'), { status: 404, body: { error: 'participant abc is not known' } });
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
    const req = http.request(`${queue.url}/participants`, { method: 'POST', headers: JSON_BODY }, (res) => {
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
  // The outcome is kept long enough for an emulated machine to ask for it.
  const queue = await withQueue(t, { maxWaitMs: 40, resultKeepMs: 1500, longPollMs: 60_000 });
  const lonely = { id: '1', score: '1', window: 0, tags: ['a'], blockedTags: ['a'] };
  assert.equal((await call(queue, 'POST', '/participants', lonely)).status, 202);
  assert.deepEqual(await call(queue, 'GET', '/participants/1'), { status: 200, body: { id: '1', status: 'expired' } });
  assert.equal((await call(queue, 'POST', '/participants', lonely)).status, 409);
  assert.deepEqual(await call(queue, 'DELETE', '/participants/1'), { status: 200, body: { id: '1', status: 'expired' } });
  await new Promise((resolve) => setTimeout(resolve, 1600));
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
  const socket = net.connect(queue.port, '127.0.0.1');
  await once(socket, 'connect');
  socket.on('error', () => {});
  socket.write('POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{');
  await new Promise((resolve) => setTimeout(resolve, 50));
  await Promise.all([queue.close(), once(socket, 'close')]);
});

const isAway = (queue, count) => async () => (await metric(queue, 'matchmaking_away')) === count;

test('a participant with no open poll for the grace period is paused: kept with its wait, paired with nobody, back at its next poll', async (t) => {
  let clock = 0;
  const queue = await withQueue(t, { graceMs: 300, widenEveryMs: 60_000, longPollMs: 5000, now: () => clock });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  clock = 5000;
  await until(isAway(queue, 1), 'participant 1 is paused');
  assert.deepEqual(await call(queue, 'POST', '/participants', joinOf('2')),
    { status: 202, body: { id: '2', status: 'waiting' } });
  assert.deepEqual([queue.waiting, await metric(queue, 'matchmaking_waiting')], [2, 1]);
  // Its poll brings it back searching, and it is told on that poll at once.
  const back = call(queue, 'GET', '/participants/1');
  assert.deepEqual(await call(queue, 'GET', '/participants/2'), { status: 200, body: { id: '2', status: 'paired', peer: '1' } });
  assert.equal(queue.openPolls, 0);
  assert.deepEqual(await back, { status: 200, body: { id: '1', status: 'paired', peer: '2' } });
  // It searched with its wait from its join: 5 s.
  assert.equal(await metric(queue, 'matchmaking_wait_seconds{quantile="0.99"}'), 5);
});

test('a participant paused for awayMs is cancelled, and its next poll reads so', async (t) => {
  let clock = 0;
  const queue = await withQueue(t, { graceMs: 300, awayMs: 2000, widenEveryMs: 20, longPollMs: 60_000, now: () => clock });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  clock = 1000;
  await until(isAway(queue, 1), 'participant 1 is paused');
  clock = 2999;
  await sleep(100);   // a few sweeps
  assert.equal(queue.waiting, 1, 'still kept just before awayMs');
  clock = 3000;
  await until(() => queue.waiting === 0, 'participant 1 is gone');
  assert.deepEqual(await call(queue, 'GET', '/participants/1'), { status: 200, body: { id: '1', status: 'cancelled' } });
  assert.deepEqual([await metric(queue, 'matchmaking_expired_total'), await metric(queue, 'matchmaking_away')], [1, 0]);
});

test('a participant holding a poll, or between two polls within the grace period, is paired, and reads it at its next poll', async (t) => {
  let clock = 0;
  const queue = await withQueue(t, { graceMs: 300, widenEveryMs: 60_000, longPollMs: 60_000, now: () => clock });
  const dropPoll = async (id) => {
    const req = http.request(`${queue.url}/participants/${id}`, { agent: false });
    req.on('error', () => {});
    req.end();
    const before = queue.openPolls;
    await until(() => queue.openPolls === before + 1, `a poll of ${id} is held`);
    req.destroy();
    await until(() => queue.openPolls === before, `the poll of ${id} is let go`);
  };
  // Two polls; one ends, and the other keeps it present past the grace period.
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  const held = call(queue, 'GET', '/participants/1');
  await until(() => queue.openPolls === 1, 'a poll of 1 is held');
  await dropPoll('1');
  clock = 5000;
  assert.deepEqual(await call(queue, 'POST', '/participants', joinOf('2')),
    { status: 201, body: { id: '2', status: 'paired', peer: '1' } });
  assert.deepEqual(await held, { status: 200, body: { id: '1', status: 'paired', peer: '2' } });

  // Between two polls: not yet paused, so paired, and told at its next poll.
  const between = { ...joinOf('3'), score: '3000' };
  assert.equal((await call(queue, 'POST', '/participants', between)).status, 202);
  await dropPoll('3');
  clock = 5299;
  assert.deepEqual(await call(queue, 'POST', '/participants', { ...between, id: '4' }),
    { status: 201, body: { id: '4', status: 'paired', peer: '3' } });
  assert.deepEqual(await call(queue, 'GET', '/participants/3'), { status: 200, body: { id: '3', status: 'paired', peer: '4' } });
});

test('a poll refused by a bound leaves a paused participant paused', async (t) => {
  let clock = 0;
  const queue = await withQueue(t, { maxPollsPerClient: 1, graceMs: 300, widenEveryMs: 60_000, longPollMs: 60_000, now: () => clock });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('2'), score: '9000' })).status, 202);
  const held = call(queue, 'GET', '/participants/2');
  await until(() => queue.openPolls === 1, 'the poll of 2 is held');
  clock = 5000;
  await until(isAway(queue, 1), 'participant 1 is paused');
  assert.deepEqual(await call(queue, 'GET', '/participants/1'),
    { status: 429, body: { error: 'client 127.0.0.1 already has 1 open polls' } });
  assert.deepEqual(await call(queue, 'POST', '/participants', joinOf('3')),
    { status: 202, body: { id: '3', status: 'waiting' } });
  await call(queue, 'DELETE', '/participants/2');
  await held;
});

test('nobody is paired with a participant whose grace period has run out, though its timer is late', async (t) => {
  // Sweeps every 100 ms reach a score 100 away after 500 ms, later than the
  // grace period of 400 ms. The event loop is then held past both, so the
  // sweep's timer, due first, runs before the presence timer.
  const queue = await withQueue(t, { graceMs: 400, widenEveryMs: 100, widenStep: 20, longPollMs: 60_000 });
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('1'), score: '1000' })).status, 202);
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('2'), score: '1100' })).status, 202);
  const present = call(queue, 'GET', '/participants/2');
  await until(() => queue.openPolls === 1, 'the poll of 2 is held');
  for (const end = performance.now() + 700; performance.now() < end;);
  assert.deepEqual(await call(queue, 'DELETE', '/participants/2'), { status: 200, body: { id: '2', status: 'cancelled' } });
  assert.deepEqual(await present, { status: 200, body: { id: '2', status: 'cancelled' } });
  assert.equal(await metric(queue, 'matchmaking_away'), 1);
});

test('one client address cannot take every poll slot or fill the queue', async (t) => {
  const queue = await withQueue(t, {
    maxWaitingPolls: 20, maxPollsPerClient: 5, maxWaitingPerClient: 500, widenEveryMs: 60_000, longPollMs: 60_000,
    // An emulated machine takes seconds over the joins and the thousand polls
    // below: neither the grace nor the connection timeouts may run out meanwhile.
    graceMs: 60_000, headersTimeoutMs: 60_000, requestTimeoutMs: 60_000,
    // A thousand polls from one address at once, each on a connection of its own.
    maxConnectionsPerClient: 2000,
  });
  // 500 made-up ids from one address, two polls each.
  const ids = Array.from({ length: 500 }, (_, i) => String(i + 1));
  const distinct = (id) => ({ ...joinOf(id), score: `${id}0` }); // nobody pairs
  for (const id of ids) assert.equal((await call(queue, 'POST', '/participants', distinct(id))).status, 202);
  assert.deepEqual(await call(queue, 'POST', '/participants', distinct('501')),
    { status: 429, body: { error: 'client 127.0.0.1 already has 500 waiting participants' } });
  let refused = 0;
  for (const id of ids) {
    for (const poll of [call(queue, 'GET', `/participants/${id}`), call(queue, 'GET', `/participants/${id}`)]) {
      poll.then(({ status, body }) => {
        if (status !== 429 || body.error !== 'client 127.0.0.1 already has 5 open polls') return;
        refused++;
      });
    }
  }
  await until(() => refused === 995, 'all but five polls are refused');
  assert.equal(queue.openPolls, 5);

  // Another address still joins, polls and is paired.
  const other = { localAddress: '127.0.0.2' };
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('501'), score: '7' }, other)).status, 202);
  const held = call(queue, 'GET', '/participants/501', undefined, other);
  await until(() => queue.openPolls === 6, 'the other address holds a poll');
  assert.deepEqual(await call(queue, 'POST', '/participants', { ...joinOf('502'), score: '7' }, other),
    { status: 201, body: { id: '502', status: 'paired', peer: '501' } });
  assert.deepEqual(await held, { status: 200, body: { id: '501', status: 'paired', peer: '502' } });
});

test('random joins, polls, dropped polls and cancels from three addresses are bounded as a model says', async (t) => {
  const caps = { maxPollsPerId: 2, maxPollsPerClient: 3, maxWaitingPolls: 4, maxWaitingPerClient: 4 };
  const queue = await withQueue(t, { ...caps, graceMs: 60_000, widenEveryMs: 60_000, longPollMs: 60_000 });
  let seed = 17;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    return Math.floor((seed / 2 ** 31) * n);
  };
  const addresses = ['127.0.0.1', '127.0.0.2', '127.0.0.3'];
  const waiting = new Map();   // id -> address that joined it
  const cancelled = new Set();
  let gaveWay = 0;
  const polls = [];            // { id, address, req, answer, answered }, oldest first
  const count = (list, key, value) => list.filter((item) => item[key] === value).length;
  const most = () => Math.max(...addresses.map((address) => count(polls, 'address', address)));
  const refusal = (id, address) => {
    if (count(polls, 'id', id) >= caps.maxPollsPerId) return [429, `participant ${id} already has ${count(polls, 'id', id)} open polls`];
    if (count(polls, 'address', address) >= caps.maxPollsPerClient) {
      return [429, `client ${address} already has ${count(polls, 'address', address)} open polls`];
    }
    // All taken: one holding two more than this address gives way.
    if (polls.length >= caps.maxWaitingPolls && most() < count(polls, 'address', address) + 2) {
      return [503, 'too many waiting requests, try again later'];
    }
    return null;
  };
  let next = 1;
  for (let step = 0; step < 300; step++) {
    const address = addresses[random(2)];
    const op = random(4);
    const ids = [...waiting.keys()];
    if (op === 0 || ids.length === 0) {
      const id = random(5) === 0 && ids.length > 0 ? ids[random(ids.length)] : String(next++);
      const mine = [...waiting.values()].filter((a) => a === address).length;
      const expected = waiting.has(id) ? { status: 409, body: { error: `participant ${id} is already known` } }
        : mine >= caps.maxWaitingPerClient
          ? { status: 429, body: { error: `client ${address} already has ${mine} waiting participants` } }
          : { status: 202, body: { id, status: 'waiting' } };
      assert.deepEqual(await call(queue, 'POST', '/participants', { ...joinOf(id), score: `${id}0` }, { localAddress: address }),
        expected, `step ${step}: join ${id} from ${address}`);
      if (expected.status === 202) waiting.set(id, address);
      if (expected.status === 429) next--;
    } else if (op === 1) {
      const id = ids[random(ids.length)];
      const refused = refusal(id, address);
      const givesWay = refused === null && polls.length >= caps.maxWaitingPolls;
      const largest = most();
      const req = http.request(`${queue.url}/participants/${id}`, { agent: false, localAddress: address });
      const answer = new Promise((resolve) => {
        req.on('response', (res) => {
          let text = '';
          res.on('data', (chunk) => { text += chunk; });
          res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
        });
        req.on('error', () => resolve(null));
      });
      req.end();
      if (refused !== null) {
        assert.deepEqual(await answer, { status: refused[0], body: { error: refused[1] } }, `step ${step}: poll ${id} from ${address}`);
      } else {
        if (givesWay) {
          // The poll answered is the oldest of an address that held the most.
          await until(() => polls.some((held) => held.answered), `step ${step}: a poll gives way`);
          const gone = polls.find((held) => held.answered);
          assert.equal(count(polls, 'address', gone.address), largest, `step ${step}`);
          assert.equal(polls.find((held) => held.address === gone.address), gone, `step ${step}`);
          assert.deepEqual(await gone.answer, { status: 200, body: { id: gone.id, status: 'waiting' } }, `step ${step}`);
          polls.splice(polls.indexOf(gone), 1);
          gaveWay++;
        }
        const entry = { id, address, req, answer, answered: false };
        answer.then((result) => { entry.answered = result !== null; });
        polls.push(entry);
        await until(() => queue.openPolls === polls.length, `step ${step}: the poll of ${id} is held`);
      }
    } else if (op === 2 && polls.length > 0) {
      const [poll] = polls.splice(random(polls.length), 1);
      poll.req.destroy();
      await until(() => queue.openPolls === polls.length, `step ${step}: the dropped poll of ${poll.id} is let go`);
    } else if (op === 3) {
      const id = ids[random(ids.length)];
      assert.deepEqual(await call(queue, 'DELETE', `/participants/${id}`),
        { status: 200, body: { id, status: 'cancelled' } }, `step ${step}: cancel ${id}`);
      waiting.delete(id);
      cancelled.add(id);
      for (const poll of polls.filter((held) => held.id === id)) {
        polls.splice(polls.indexOf(poll), 1);
        assert.deepEqual(await poll.answer, { status: 200, body: { id, status: 'cancelled' } });
      }
    }
    assert.equal(queue.waiting, waiting.size, `step ${step}`);
  }
  assert.ok(cancelled.size > 10 && next > 30 && gaveWay > 0, `${cancelled.size} cancelled of ${next - 1}, ${gaveWay} gave way`);
});

test('after close(), requests that arrive are answered with 503 and Connection: close, then it resolves', { timeout: 20_000 }, async (t) => {
  const queue = await withQueue(t, { shutdownGraceMs: 60_000 });
  const join = JSON.stringify(joinOf('1'));
  const halfJoin = await connect(queue);
  halfJoin.socket.write(`POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\nContent-Length: ${join.length}\r\n\r\n${join.slice(0, 5)}`);
  const halfPoll = await connect(queue);
  halfPoll.socket.write('GET /participants/1 HTTP/1.1\r\nHost: queue\r\n');
  await new Promise((resolve) => setTimeout(resolve, 50));
  const closed = queue.close();
  halfJoin.socket.write(join.slice(5));
  halfPoll.socket.write('\r\n');
  for (const answer of await Promise.all([halfJoin.closed, halfPoll.closed])) {
    assert.match(answer, /^HTTP\/1.1 503 /);
    assert.match(answer, /\r\nconnection: close\r\n/i);
    assert.match(answer, /\r\n\r\n\{"error":"the service is shutting down"\}$/);
  }
  await closed;
});

test('an answer given before the body is read reaches a Node.js client, whatever the framing', async () => {
  // A service of its own process: in this one, the client reads the answer
  // before the reset that closing with input unread sends.
  let results;
  const run = await runService(['0'], async ({ url }, child) => {
    const tenMegabytes = Buffer.alloc(10 * 2 ** 20, 'x');
    const cases = [
      ['chunked', JSON_BODY, 413, 'body exceeds 4096 bytes'],
      ['with its length', { ...JSON_BODY, 'content-length': tenMegabytes.length }, 413, 'body exceeds 4096 bytes'],
      ['chunked and with a length', { ...JSON_BODY, 'content-length': tenMegabytes.length, 'transfer-encoding': 'chunked' },
        400, 'malformed request'],
    ];
    results = [];
    for (const [name, headers, status, error] of cases) {
      for (let attempt = 0; attempt < 5; attempt++) {
        const res = await request(`${url}/participants`, { method: 'POST', headers, body: tenMegabytes })
          .catch((err) => ({ status: err.code, text: '{}' }));
        results.push([name, res.status, JSON.parse(res.text).error, status, error]);
      }
    }
    child.kill('SIGTERM');
  });
  // Windows ends a killed process at once: it has no signal to handle.
  if (process.platform !== 'win32') assert.equal(run.code, 0);
  for (const [name, status, error, expectedStatus, expectedError] of results) {
    assert.deepEqual([status, error], [expectedStatus, expectedError], name);
  }
});

test('slow or idle connections are cut within their timeouts', async (t) => {
  const queue = await withQueue(t, { headersTimeoutMs: 200, requestTimeoutMs: 400, idleTimeoutMs: 200 });
  const cases = [
    ['slow headers', 'GET /participants/1 HTTP/1.1\r\nHost: queue\r\nX-Slow: ', 408, 200],
    ['a short body', 'POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{', 408, 400],
    ['idle after a request', 'GET /elsewhere HTTP/1.1\r\nHost: queue\r\n\r\n', 404, 200],
  ];
  await Promise.all(cases.map(async ([name, text, status, timeoutMs]) => {
    const { socket, closed } = await connect(queue);
    const start = performance.now();
    socket.write(text);
    // A byte every 50 ms keeps nothing open past the timeout.
    const trickle = setInterval(() => name === 'slow headers' && socket.write('x'), 50);
    const answer = await closed;
    clearInterval(trickle);
    const elapsed = performance.now() - start;
    assert.match(answer, new RegExp(`^HTTP/1.1 ${status} `), name);
    // The server looks for timed-out requests every quarter of the headers
    // timeout, and keeps an idle connection one second beyond its timeout;
    // Node.js's own defaults take 6 s to 5 min.
    assert.ok(elapsed < timeoutMs + 3000, `${name}: closed after ${elapsed} ms`);
  }));
});

test('each timeout bounds its own part of a request', async (t) => {
  // Three timeouts far apart: each connection is cut by its own, in their order.
  const queue = await withQueue(t, { idleTimeoutMs: 200, headersTimeoutMs: 2000, requestTimeoutMs: 4000 });
  const cases = [
    ['idle after a request', 'GET /elsewhere HTTP/1.1\r\nHost: queue\r\n\r\n', 404],
    ['slow headers', 'GET /participants/1 HTTP/1.1\r\nHost: queue\r\n', 408],
    ['a short body', 'POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{', 408],
  ];
  const order = [];
  await Promise.all(cases.map(async ([name, text, status]) => {
    const { socket, closed } = await connect(queue);
    socket.write(text);
    assert.match(await closed, new RegExp(`^HTTP/1.1 ${status} `), name);
    order.push(name);
  }));
  assert.deepEqual(order, cases.map(([name]) => name));
});

test('connections beyond maxConnections are closed at once', {
  skip: process.versions.bun && "Bun's node:http server does not enforce maxConnections",
}, async (t) => {
  const queue = await withQueue(t, { maxConnections: 2 });
  const open = [await connect(queue), await connect(queue)];
  const third = await connect(queue);
  assert.equal(await third.closed, '');
  for (const { socket } of open) socket.destroy();
});

test('/metrics gives the queue\'s stats in the Prometheus text format', async (t) => {
  let clock = 0;
  const queue = await withQueue(t, { widenEveryMs: 60_000, graceMs: 600_000, now: () => clock });
  // Ten pairings: the first of pairing k waited k seconds, the second none.
  for (let k = 1; k <= 10; k++) {
    await call(queue, 'POST', '/participants', { ...joinOf(String(2 * k - 1)), score: `${k}00` });
    clock += 1000 * k;
    assert.equal((await call(queue, 'POST', '/participants', { ...joinOf(String(2 * k)), score: `${k}00` })).status, 201);
  }
  await call(queue, 'POST', '/participants', { ...joinOf('21'), score: '5' });
  await call(queue, 'DELETE', '/participants/21');
  await call(queue, 'POST', '/participants', { ...joinOf('22'), score: '7' });
  clock += 2500;
  const res = await request(`${queue.url}/metrics`);
  assert.equal(res.status, 200);
  assert.match(res.headers['content-type'], /^text\/plain; version=0.0.4/);
  const samples = new Map();
  let described = '';
  for (const line of res.text.split('\n').slice(0, -1)) {
    const comment = /^# (HELP|TYPE) (\w+) (.+)$/.exec(line);
    if (comment) {
      described = comment[2];
      continue;
    }
    const sample = /^(\w+)(\{quantile="[0-9.]+"\})? (\S+)$/.exec(line);
    assert.ok(sample, `not a sample: ${line}`);
    assert.equal(sample[1], described, `${line} follows the HELP and TYPE of its metric`);
    samples.set(sample[1] + (sample[2] ?? ''), Number(sample[3]));
  }
  assert.ok(res.text.endsWith('\n'));
  // Of the twenty waits, ten are 0 and the others 1 to 10 s.
  assert.deepEqual(Object.fromEntries(samples), {
    matchmaking_waiting: 1,
    matchmaking_away: 0,
    matchmaking_longest_wait_seconds: 2.5,
    matchmaking_joined_total: 22,
    matchmaking_paired_total: 20,
    matchmaking_expired_total: 0,
    matchmaking_left_total: 1,
    'matchmaking_wait_seconds{quantile="0.5"}': 0,
    'matchmaking_wait_seconds{quantile="0.9"}': 8,
    'matchmaking_wait_seconds{quantile="0.99"}': 10,
    matchmaking_open_polls: 0,
  });
  assert.equal((await call(queue, 'POST', '/metrics', '{}')).status, 405);
});

test('a participant paired while its poll is open stays paired past the grace period', async (t) => {
  const queue = await withQueue(t, { graceMs: 200, widenEveryMs: 60_000, longPollMs: 60_000 });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  const held = call(queue, 'GET', '/participants/1');
  await until(() => queue.openPolls === 1, 'the poll is held');
  assert.equal((await call(queue, 'POST', '/participants', joinOf('2'))).status, 201);
  const paired = { status: 200, body: { id: '1', status: 'paired', peer: '2' } };
  assert.deepEqual(await held, paired);
  await sleep(400);
  assert.deepEqual(await call(queue, 'GET', '/participants/1'), paired);
});

test('a participant paired leaves the count of those its address has waiting', async (t) => {
  const queue = await withQueue(t, { maxWaitingPerClient: 2, widenEveryMs: 60_000 });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  assert.equal((await call(queue, 'POST', '/participants', joinOf('2'))).status, 201);
  for (const id of ['3', '4']) {
    assert.equal((await call(queue, 'POST', '/participants', { ...joinOf(id), score: `${id}0` })).status, 202, id);
  }
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('5'), score: '50' })).status, 429);
});

test('a body of exactly maxBodyBytes is taken, one byte more is not, whatever the framing', async (t) => {
  const queue = await withQueue(t, { maxBodyBytes: 100, widenEveryMs: 60_000 });
  const post = (body, chunked) => new Promise((resolve, reject) => {
    const headers = chunked ? JSON_BODY : { ...JSON_BODY, 'content-length': body.length };
    const req = http.request(`${queue.url}/participants`, { method: 'POST', headers, agent: false }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    // In two writes, so that a chunked body comes as two chunks.
    req.write(body.slice(0, 50));
    req.end(body.slice(50));
  });
  const cases = [[false, 100, 202], [false, 101, 413], [true, 100, 202], [true, 101, 413]];
  for (const [i, [chunked, size, status]] of cases.entries()) {
    const body = JSON.stringify({ ...joinOf(String(i + 1)), score: `${i + 1}0` }).padEnd(size);
    assert.equal(await post(body, chunked), status, `${size} bytes${chunked ? ', chunked' : ''}`);
  }
});

test('a body trickled within the request timeout is taken, though it outlasts the headers timeout', async (t) => {
  const queue = await withQueue(t, { headersTimeoutMs: 500, requestTimeoutMs: 10_000 });
  const { socket, closed } = await connect(queue);
  const body = JSON.stringify(joinOf('1'));
  socket.write('POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\n' +
    `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`);
  for (let at = 0; at < body.length; at += 4) {
    await sleep(1200 / (body.length / 4));
    socket.write(body.slice(at, at + 4));
  }
  assert.match(await closed, /^HTTP\/1.1 202 /);
});

test('maxParticipants bounds those waiting and the outcomes kept together', async (t) => {
  const queue = await withQueue(t, { maxParticipants: 3, widenEveryMs: 60_000 });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  assert.equal((await call(queue, 'POST', '/participants', joinOf('2'))).status, 201);
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('3'), score: '9' })).status, 202);
  assert.deepEqual(await call(queue, 'POST', '/participants', { ...joinOf('4'), score: '7' }),
    { status: 503, body: { error: 'too many participants, try again later' } });
});

test('participants without a poll are paused each at the end of its own grace period', async (t) => {
  const queue = await withQueue(t, { graceMs: 2000, widenEveryMs: 60_000 });
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('1'), score: '1000' })).status, 202);
  await sleep(50);
  assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('2'), score: '3000' })).status, 202);
  await until(isAway(queue, 1), 'the first is paused');
  const firstPaused = performance.now();
  await until(isAway(queue, 2), 'the second is paused');
  // About 50 ms after the first, not a whole grace period later.
  assert.ok(performance.now() - firstPaused < 1000, `the second was paused ${performance.now() - firstPaused} ms after the first`);
});

test('an id joining again is not paused for the poll that ended its previous turn', async (t) => {
  // Outcomes forgotten at the next sweep, well within the grace period.
  const queue = await withQueue(t, { resultKeepMs: 0, graceMs: 300, widenEveryMs: 20, longPollMs: 60_000 });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  const held = call(queue, 'GET', '/participants/1');
  await until(() => queue.openPolls === 1, 'the poll of 1 is held');
  assert.equal((await call(queue, 'POST', '/participants', joinOf('2'))).status, 201);
  assert.equal((await held).body.status, 'paired');
  await until(async () => (await call(queue, 'GET', '/participants/1')).status === 404, 'the outcome of 1 is forgotten');
  assert.equal((await call(queue, 'POST', '/participants', joinOf('1'))).status, 202);
  const again = call(queue, 'GET', '/participants/1');
  await until(() => queue.openPolls === 1, 'the new poll of 1 is held');
  await sleep(400);   // past the grace period since the first poll ended
  assert.deepEqual(await call(queue, 'POST', '/participants', joinOf('3')),
    { status: 201, body: { id: '3', status: 'paired', peer: '1' } });
  assert.deepEqual(await again, { status: 200, body: { id: '1', status: 'paired', peer: '3' } });
});

// Runs the service as a command; resolves to { code, signal, stdout, stderr }
// once it has exited and its output is all read: 'exit' may come first
// (under wine, before the last of stderr).
function runService(args, onListening) {
  const child = spawn(process.execPath, [SERVICE, ...args], { stdio: ['ignore', 'pipe', 'pipe'], timeout: 120_000 });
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
  return once(child, 'close').then(([code, signal]) => ({ code, signal, stdout, stderr }));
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

test('SIGTERM and SIGINT answer the open long polls, then the service exits', {
  skip: process.platform === 'win32' && 'Windows cannot send a signal to a process: kill() ends it at once',
}, async () => {
  await Promise.all(['SIGTERM', 'SIGINT'].map(async (signal) => {
    let poll;
    const exited = runService(['0'], async (queue, child) => {
      // The service sheds joins while its event loop is behind, as it may be
      // just after starting on a slow machine: a client tries again.
      const lonely = { id: '1', score: '1', window: 0, tags: ['a'], blockedTags: ['a'] };
      while ((await call(queue, 'POST', '/participants', lonely)).status === 503) await sleep(100);
      poll = call(queue, 'GET', '/participants/1');
      await sleep(200);
      child.kill(signal);
    });
    const run = await exited;
    assert.deepEqual([run.code, run.signal, run.stderr], [0, null, ''], signal);
    assert.deepEqual(await poll, { status: 503, body: { error: 'the service is shutting down' } });
  }));
});
