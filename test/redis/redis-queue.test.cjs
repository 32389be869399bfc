'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { Queue } = require('pairlot');
const { RedisQueue } = require('pairlot/redis');
const { startRedis, needsRedis } = require('./helpers/server.cjs');
const { until, sleep } = require('./helpers/wait.cjs');
const { newName, openQueues } = require('./helpers/queues.cjs');

let redis;
test.before(async () => { if (needsRedis().skip === undefined) redis = await startRedis(); });
test.after(() => redis?.stop());

const queues = (t, count, options, name) => openQueues(t, redis, count, options, name);

test('bad input is refused as Queue refuses it, before anything is written', needsRedis(), async (t) => {
  const window = () => ({ range: 10 });
  const [queue] = await queues(t, 1, () => ({ window }));
  const local = new Queue({ window, sweepIntervalMs: 0 });
  const participants = [
    null,
    { id: '', score: 1 },
    { id: 'x'.repeat(257), score: 1 },
    { id: -1, score: 1 },
    { id: 1.5, score: 1 },
    { id: {}, score: 1 },
    { id: 1, score: -1 },
    { id: 1, score: '1e3' },
    { id: 1, score: 2n ** 64n },
    { id: 1, score: 1, tags: 'eu' },
    { id: 1, score: 1, blockedTags: [1] },
    { id: '\ud800', score: 1 },
  ];
  for (const [i, p] of participants.entries()) {
    let expected;
    try {
      local.join(p);
    } catch (error) {
      expected = error;
    }
    assert.ok(expected !== undefined, `case ${i}`);
    await assert.rejects(queue.join(p), { name: expected.name, code: expected.code, message: expected.message });
  }
  await assert.rejects(queue.join({ id: 1, score: 1, data: { big: 1n } }), { code: 'ERR_INVALID_ARG_VALUE' });
  await assert.rejects(queue.leave(''), { code: 'ERR_INVALID_ARG_VALUE' });
  assert.equal((await queue.stats()).joined, 0);

  const client = await redis.client();
  const options = [
    [{ client: {}, name: 'q', window }, 'ERR_INVALID_ARG_TYPE'],
    // another client's shape: sendCommand of a Command object, a status in place of isOpen
    [{ client: { sendCommand() {}, duplicate() {}, connect() {}, status: 'wait' }, name: 'q', window },
      'ERR_INVALID_ARG_TYPE'],
    [{ client, name: '}q', window }, 'ERR_INVALID_ARG_VALUE'],
    [{ client, name: 'a{b}', window }, 'ERR_INVALID_ARG_VALUE'],
    [{ client, name: '', window }, 'ERR_INVALID_ARG_TYPE'],
    [{ client, name: 'q' }, 'ERR_INVALID_ARG_TYPE'],
    [{ client, name: 'q', window, leaseMs: 0 }, 'ERR_OUT_OF_RANGE'],
    [{ client, name: 'q', window, leaveAfterMs: Infinity }, 'ERR_OUT_OF_RANGE'],
    [{ client, name: 'q', window, acceptMs: 1.5 }, 'ERR_OUT_OF_RANGE'],
    [{ client, name: 'q', window, owner: 'no' }, 'ERR_INVALID_ARG_TYPE'],
    [{ client, name: 'q', window, now: () => 0 }, 'ERR_INVALID_ARG_VALUE'],
  ];
  for (const [bad, code] of options) assert.throws(() => new RedisQueue(bad), { code }, JSON.stringify(Object.keys(bad)));
});

test('a Redis that may evict keys is warned of at start', needsRedis(), async (t) => {
  const admin = await redis.client();
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  t.after(async () => {
    process.off('warning', onWarning);
    await admin.sendCommand(['CONFIG', 'SET', 'maxmemory-policy', 'noeviction']);
  });
  const window = () => ({ range: 10 });
  for (const policy of ['noeviction', 'allkeys-lru']) {
    await admin.sendCommand(['CONFIG', 'SET', 'maxmemory-policy', policy]);
    const [queue] = await queues(t, 1, () => ({ window }));
    await queue.stats();
    await until(() => policy === 'noeviction' || warnings.length > 0, 'a warning');
  }
  assert.deepEqual(warnings.map((w) => [w.code, w.message.includes('allkeys-lru')]), [['PAIRLOT_REDIS_EVICTION', true]]);
});

test('stats() is at most a fraction of a second old, busy or quiet', needsRedis(), async (t) => {
  const [queue] = await queues(t, 1, () => ({ window: () => ({ range: 10 }), acceptMs: 60_000 }));
  await queue.join({ id: 'a', score: 0 });
  await until(async () => (await queue.stats()).longestWaitMs > 0, 'the wait of one waiting');
  await queue.join({ id: 'b', score: 5 });
  await until(async () => (await queue.stats()).held === 2, 'a held pair');
  await queue.decline('a'); // b waits again, with nothing else happening
  await until(async () => {
    const { waiting, held, longestWaitMs } = await queue.stats();
    return waiting === 1 && held === 0 && longestWaitMs > 0;
  }, 'one waiting, none held');
});

test('an id waiting in one process is refused in all of them, at once and after', needsRedis(), async (t) => {
  const all = await queues(t, 3, (i) => ({ window: () => ({ range: -1 }), owner: i === 0 }));
  const results = await Promise.allSettled(all.map((q) => q.join({ id: 'user-1', score: 5 })));
  assert.deepEqual(results.map((r) => r.status).sort(), ['fulfilled', 'rejected', 'rejected']);
  for (const r of results.filter((x) => x.status === 'rejected')) assert.equal(r.reason.code, 'ERR_ALREADY_WAITING');
  await assert.rejects(all[1].join({ id: 'user-1', score: 9 }), { code: 'ERR_ALREADY_WAITING' });
  assert.equal(await all[2].leave('user-1'), true);
  assert.equal(await all[2].leave('user-1'), false);
  await all[1].join({ id: 'user-1', score: 9 });
  // Joins of one tick are written by one script, in the order they were made.
  const twice = await Promise.allSettled([all[2].join({ id: 'user-2', score: 1 }), all[2].join({ id: 'user-2', score: 2 })]);
  assert.deepEqual(twice.map((r) => r.status), ['fulfilled', 'rejected']);
  assert.equal(twice[1].reason.code, 'ERR_ALREADY_WAITING');
  assert.deepEqual((await all[0].stats()).waiting, 2);
});

test('both of a pairing joined in one process: one event each, with its own object', needsRedis(), async (t) => {
  const [queue] = await queues(t, 1, () => ({ window: () => ({ range: 10 }) }));
  const events = [];
  queue.on('pair', (mine, peer, info) => events.push([mine, peer, info]));
  const a = { id: 7n, score: 100, tags: ['eu'], data: { name: 'ada' }, socket: 'a' };
  const b = { id: 'bo', score: '104', data: [1, 2] };
  await queue.join(a);
  await queue.join(b);
  await until(() => events.length === 2, 'two events');
  const [[mineB, peerA, infoB], [mineA, peerB, infoA]] = events; // b's search found a
  assert.equal(mineB, b);
  assert.equal(mineA, a);
  assert.deepEqual(peerA, { id: '7', score: 100, tags: ['eu'], data: { name: 'ada' } });
  assert.deepEqual(peerB, { id: 'bo', score: '104', tags: [], data: [1, 2] });
  assert.equal(infoA.gap, 4);
  assert.deepEqual(infoA.waitedMs, [infoB.waitedMs[1], infoB.waitedMs[0]]);
});

test('a takeover keeps the waits, counted from the join', needsRedis(), async (t) => {
  const WIDEN_AFTER_MS = 400;
  const window = (waitedMs) => ({ range: waitedMs >= WIDEN_AFTER_MS ? 100 : -1 });
  // A standby takes over at once; one started later finds the queue without
  // an owner for longer than the wait that widens the window.
  for (const ownerlessMs of [0, 2 * WIDEN_AFTER_MS]) {
    await t.test(ownerlessMs === 0 ? 'a standby ready' : 'a while without an owner', async (t) => {
      const name = newName();
      const acquired = [];
      const openOwner = async () => {
        const [owner] = await queues(t, 1, () => ({ window, sweepIntervalMs: 20 }), name);
        owner.on('acquired', () => acquired.push(owner));
        return owner;
      };
      const first = await openOwner();
      const [front] = await queues(t, 1, () => ({ window, owner: false }), name);
      await until(() => acquired.length === 1, 'an owner');
      if (ownerlessMs === 0) await openOwner();
      const events = [];
      front.on('pair', (mine, peer, info) => events.push([mine.id, info]));
      await front.join({ id: 'early', score: 0 });
      const joinedBy = Date.now();
      await first.close(); // the next owner replays 'early', its wait taken from its join
      if (ownerlessMs > 0) {
        await sleep(ownerlessMs);
        await openOwner();
      }
      await until(() => acquired.length === 2, 'the takeover');
      const lateAt = Date.now();
      await front.join({ id: 'late', score: 50 });
      await until(() => events.length === 2, 'the pairing');
      const early = events.find(([id]) => id === 'early');
      assert.ok(early[1].waitedMs[0] >= lateAt - joinedBy - 1, `early waited ${early[1].waitedMs[0]} ms`);
      assert.ok(early[1].waitedMs[0] >= WIDEN_AFTER_MS);
    });
  }
});

test('an expiry reaches the process that joined the participant', needsRedis(), async (t) => {
  const [, front] = await queues(t, 2, (i) => ({
    window: () => ({ range: -1 }), maxWaitMs: 100, sweepIntervalMs: 20, owner: i === 0,
  }));
  const expired = [];
  front.on('expire', (mine, reason) => expired.push([mine, reason]));
  const p = { id: 1, score: 1 };
  await front.join(p);
  await until(() => expired.length === 1, 'the expiry');
  assert.deepEqual(expired, [[p, 'wait']]);
  const stats = await front.stats();
  assert.deepEqual([stats.joined, stats.expired, stats.waiting], [1, 1, 0]);
});

test('a process that closes: it is told of every pairing decided before, and its participants leave', needsRedis(), async (t) => {
  const name = newName();
  const window = () => ({ range: 10 });
  const [owner, stayer] = await queues(t, 2, (i) => ({ window, owner: i === 0 }), name);
  await until(async () => (await owner.stats()).processes === 2, 'two processes');
  const told = new Set();
  stayer.on('pair', (mine) => told.add(mine.id));
  // Each round races a closing process's join against the stayer's, with
  // the close sent at a different moment.
  const ROUNDS = 12;
  let paired = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const [closer] = await queues(t, 1, () => ({ window, owner: false }), name);
    const heard = [];
    closer.on('pair', (mine) => heard.push(mine.id));
    await closer.join({ id: `c${round}`, score: round * 100 });
    const join = stayer.join({ id: `s${round}`, score: round * 100 + 5 });
    for (let wait = 0; wait < round % 4; wait++) await new Promise(setImmediate);
    await closer.close();
    await join;
    const outcome = async () => ((await owner.stats()).waiting === 1) !== told.has(`s${round}`);
    await until(outcome, `round ${round}: the stayer paired or waiting`);
    assert.equal(heard.length === 1, told.has(`s${round}`), `round ${round}: both told, or neither`);
    if (told.has(`s${round}`)) paired++;
    else assert.equal(await stayer.leave(`s${round}`), true);
  }
  const stats = await owner.stats();
  assert.deepEqual([stats.paired, stats.left, stats.waiting, stats.processes], [2 * paired, 2 * (ROUNDS - paired), 0, 2]);
});

test('a process whose heartbeats stop: its participants leave, and its keys are deleted', needsRedis(), async (t) => {
  const name = newName();
  const options = { window: () => ({ range: -1 }), leaveAfterMs: 300 };
  const [owner] = await queues(t, 1, () => options, name);
  const frontClient = await redis.client();
  const [front] = await queues(t, 1, () => ({ ...options, client: frontClient, owner: false }), name);
  await front.join({ id: 'ghost', score: 1 });
  const client = await redis.client();
  const keysOf = (kind) => client.sendCommand(['KEYS', `pairlot:{${name}}:${kind}:*`]);
  assert.equal((await keysOf('tickets')).length, 1);
  frontClient.destroy(); // its heartbeats fail from now on
  await until(async () => (await owner.stats()).left === 1, 'the ghost to leave');
  // What is left belongs to the processes alive: the owner's own.
  const ofTheDead = async () => {
    const alive = await client.sendCommand(['ZRANGE', `pairlot:{${name}}:alive`, '0', '-1']);
    const keys = [...await keysOf('tickets'), ...await keysOf('out')];
    return keys.filter((key) => !alive.some((member) => key.endsWith(`:${member}`)));
  };
  await until(async () => (await ofTheDead()).length === 0, 'its keys deleted');
  assert.equal((await owner.stats()).processes, 1);
  client.destroy();
});

test('an entry no process wrote is dropped with a warning, live and at a replay, and nobody else is lost', needsRedis(), async (t) => {
  const name = newName();
  const stream = `pairlot:{${name}}:stream`;
  const admin = await redis.client();
  const join = (id, participant, member = 'm1') => JSON.stringify({ i: id, m: member, t: '1', p: participant });
  const strays = [
    ['j', 'not json'],
    ['j', 'null'],
    ['j', '[1]'],
    ['r', '{}'],
    ['x', join('a', { id: 'a', score: 1 })],                  // a field of no kind
    ['j', join('z', { id: 'z', score: '-5' })],               // a join the Queue refuses
    ['j', join('y', { id: 'other', score: 1 })],              // its participant's id is another
    ['j', join('', { id: '', score: 1 })],
    ['r', JSON.stringify({ k: 'jump', i: 'a', m: 'm1', q: '1' })],
    ['r', JSON.stringify({ k: 'leave', i: 'x'.repeat(300), m: 'm1', q: '1' })],
    ['j', join('w', { id: 'w', score: 1 }), 'extra', 'field'],
  ];
  const writeStrays = () => Promise.all(strays.map((fields) => admin.sendCommand(['XADD', stream, '*', ...fields])));
  const window = () => ({ range: 10 });
  // Writes the strays, then checks that two joins still pair and that the
  // owner warned once of each stray written, these and any before.
  const round = async (label, written) => {
    const all = await queues(t, 3, (i) => ({ window, owner: i === 0 }), name);
    const warnings = [];
    for (const q of all) q.on('warning', (error) => warnings.push(error));
    const pairs = [];
    all[1].on('pair', (mine) => pairs.push(mine.id));
    all[2].on('pair', (mine) => pairs.push(mine.id));
    await writeStrays();
    await all[1].join({ id: `${label}-1`, score: 100 });
    await all[2].join({ id: `${label}-2`, score: 105 });
    await until(() => pairs.length === 2 && warnings.length >= written, `${label}: a pairing and the warnings`);
    assert.equal(warnings.length, written, label);
    assert.ok(warnings.every((w) => w.code === 'ERR_STRAY_ENTRY' && /^\d+-\d+$/.test(w.entry)), label);
    assert.equal(warnings.find((w) => w.message.includes('-5')).cause.code, 'ERR_INVALID_ARG_VALUE');
    await Promise.all(all.map((q) => q.close()));
  };
  await round('live', strays.length);
  // Strays written while no process runs are replayed by the next owner.
  await writeStrays();
  await round('replayed', 2 * strays.length);
  const [late] = await queues(t, 1, () => ({ window }), name);
  const stats = await late.stats();
  assert.deepEqual([stats.strays, stats.paired, stats.waiting], [3 * strays.length, 4, 0]);
});

test('a Redis that refuses writes: calls reject with its error, a failing heartbeat warns, nobody is removed for it', needsRedis(), async (t) => {
  const LEAVE_AFTER_MS = 400;
  const admin = await redis.client();
  t.after(() => admin.sendCommand(['CONFIG', 'SET', 'maxmemory', '0']));
  const [queue] = await queues(t, 1, () => ({ window: () => ({ range: -1 }), leaveAfterMs: LEAVE_AFTER_MS }));
  const warnings = [];
  queue.on('warning', (error) => warnings.push(error));
  await queue.join({ id: 'w', score: 1 });
  await admin.sendCommand(['CONFIG', 'SET', 'maxmemory', '1']); // every write refused: out of memory
  await assert.rejects(queue.join({ id: 'x', score: 1 }), { message: /^OOM/ });
  await assert.rejects(queue.leave('w'), { message: /^OOM/ });
  await new Promise((resolve) => { setTimeout(resolve, 3 * LEAVE_AFTER_MS); });
  assert.ok(warnings.length > 0 && warnings.every((w) => w.code === 'ERR_HEARTBEAT_FAILED'), `warned: ${warnings.length}`);
  assert.match(warnings[0].cause.message, /^OOM/);
  await admin.sendCommand(['CONFIG', 'SET', 'maxmemory', '0']);
  const stats = await queue.stats();
  assert.deepEqual([stats.waiting, stats.left, stats.processes], [1, 0, 1]);
  assert.equal(await queue.leave('w'), true);
});

test("a held participant whose partner declines hears 'requeue' in its own process, before its next proposal", needsRedis(), async (t) => {
  const name = newName();
  const options = { window: () => ({ range: 10 }), acceptMs: 60_000 };
  const [owner, front] = await queues(t, 2, (i) => ({ ...options, owner: i === 0 }), name);
  const heard = [];
  for (const [queue, label] of [[owner, 'owner'], [front, 'front']]) {
    queue.on('propose', (mine, peer) => heard.push([label, 'propose', mine.id, peer.id]));
    queue.on('requeue', (mine, reason, info) => heard.push([label, 'requeue', mine.id, reason, info.waitedMs >= 0]));
  }
  await front.join({ id: 'a', score: 0 });
  await owner.join({ id: 'b', score: 5 });
  await until(() => heard.length === 2, 'the proposal');
  assert.equal(await front.decline('a'), true);
  await front.join({ id: 'c', score: 6 });
  await until(() => heard.length === 5, "the requeue and b's next proposal");
  // In b's process, in this order; c's proposal reaches the front.
  assert.deepEqual(heard.slice(2).filter(([label]) => label === 'owner'),
    [['owner', 'requeue', 'b', 'declined', true], ['owner', 'propose', 'b', 'c']]);
  assert.deepEqual(heard.slice(2).filter(([label]) => label === 'front'), [['front', 'propose', 'c', 'b']]);
});

// Two processes that may own a queue with a ready check, `acquired` listing
// them as each became the owner, and a front that never owns it.
async function ownersAndFront(t) {
  const name = newName();
  const options = { window: () => ({ range: 10 }), acceptMs: 60_000 };
  const owners = await queues(t, 2, () => options, name);
  const acquired = [];
  for (const owner of owners) owner.on('acquired', () => acquired.push(owner));
  const [front] = await queues(t, 1, () => ({ ...options, owner: false }), name);
  return { acquired, front };
}

test('pause, resume and status across processes; an away participant stays away through a takeover', needsRedis(), async (t) => {
  const { acquired, front } = await ownersAndFront(t);
  const proposed = [];
  front.on('propose', (mine, peer) => proposed.push([mine.id, peer.id]));
  await until(() => acquired.length === 1, 'an owner');
  await front.join({ id: 'a', score: 0 });
  assert.equal(front.status('a').state, 'waiting');
  assert.equal(await front.pause('a'), true);
  assert.equal(await front.pause('a'), false);
  assert.equal(front.status('a').state, 'away');
  // The owner hands over: the standby replays the pause with the join.
  await acquired[0].close();
  await until(() => acquired.length === 2, 'the takeover');
  await front.join({ id: 'b', score: 5 });
  await new Promise((resolve) => { setTimeout(resolve, 100); });
  assert.deepEqual(proposed, [], 'nobody is proposed to one away');
  assert.equal((await front.stats()).waiting, 2);
  assert.equal(await front.resume('a'), true);
  await until(() => proposed.length === 2, 'a proposed once back');
  const held = front.status('a');
  assert.deepEqual({ ...held, waitedMs: held.waitedMs > 0 }, {
    state: 'held', waitedMs: true, partner: { id: 'b', score: 5, tags: [] }, accepted: false, partnerAccepted: false,
  });
  assert.equal(await front.accept('b'), true);
  await until(() => front.status('a').partnerAccepted, "a's process told that b accepted");
  assert.deepEqual([front.status('b').accepted, front.status('b').partnerAccepted], [true, false]);
  assert.equal(front.status('nobody'), undefined);
});

test('both of a held pair paused at once are both paused, the second before its requeue has arrived', needsRedis(), async (t) => {
  const { acquired, front } = await ownersAndFront(t);
  await until(() => acquired.length === 1, 'an owner');
  const proposed = once(front, 'propose');
  await front.join({ id: 'a', score: 0 });
  await front.join({ id: 'b', score: 5 });
  await proposed;
  assert.deepEqual(await Promise.all([front.pause('a'), front.pause('b')]), [true, true]);
  await until(() => front.status('b').state === 'away', 'b away');
  assert.equal(front.status('a').state, 'away');
  assert.equal((await front.stats()).held, 0);
});

test('awayMs removes one paused that long, and its process hears it expire', needsRedis(), async (t) => {
  const name = newName();
  const [, front] = await queues(t, 2, (i) => ({
    window: () => ({ range: 10 }), awayMs: 150, sweepIntervalMs: 20, owner: i === 0,
  }), name);
  const expired = [];
  front.on('expire', (p, reason) => expired.push([p.id, reason]));
  await front.join({ id: 'a', score: 0 });
  await front.join({ id: 'far', score: 1000 });
  const pausedAt = Date.now();
  assert.equal(await front.pause('a'), true);
  await until(() => expired.length === 1, 'the expiry');
  assert.ok(Date.now() - pausedAt >= 150, `expired after ${Date.now() - pausedAt} ms`);
  assert.deepEqual(expired, [['a', 'away']]);
  assert.equal(front.status('a'), undefined);
  assert.equal(front.status('far').state, 'waiting');
});

test('a move takes an id waiting under another process, alive or dead, with its wait', needsRedis(), async (t) => {
  const name = newName();
  const options = { window: () => ({ range: 10 }) };
  const [, alive, here] = await queues(t, 3, (i) => ({ ...options, owner: i === 0 }), name);
  const deadClient = await redis.client();
  const [dead] = await queues(t, 1, () => ({ ...options, client: deadClient, owner: false }), name);
  const told = [];
  alive.on('expire', (mine, reason) => told.push([mine.id, reason]));
  const pairs = [];
  here.on('pair', (mine, peer, info) => pairs.push([mine.id, info.waitedMs[0]]));
  const joinedAt = Date.now();
  await alive.join({ id: 'p', score: 0 });
  await dead.join({ id: 'r', score: 1000 });
  deadClient.destroy(); // as by kill -9: its heartbeats stop, leaveAfterMs has not passed
  await assert.rejects(here.join({ id: 'p', score: 0 }), { code: 'ERR_ALREADY_WAITING' });
  await new Promise((resolve) => { setTimeout(resolve, 200); });
  await here.join({ id: 'p', score: 0 }, { move: true });
  await here.join({ id: 'r', score: 1000 }, { move: true });
  await until(() => told.length === 1, "the old process told of p's move");
  assert.deepEqual(told, [['p', 'moved']]);
  await here.join({ id: 'q1', score: 5 });
  await here.join({ id: 'q2', score: 1005 });
  await until(() => pairs.length === 4, 'both moved paired');
  const waited = Date.now() - joinedAt;
  for (const id of ['p', 'r']) {
    const [, wait] = pairs.find(([mine]) => mine === id);
    assert.ok(wait >= 200 && wait <= waited + 50, `${id} kept its wait: ${wait}`);
  }
  const stats = await here.stats();
  assert.deepEqual([stats.expired, stats.paired, stats.waiting], [2, 4, 0]);
});

test("a takeover tells each held participant's process with 'requeue', before their new proposal", needsRedis(), async (t) => {
  const { acquired, front } = await ownersAndFront(t);
  const heard = [];
  front.on('propose', (mine) => heard.push(['propose', mine.id]));
  front.on('requeue', (mine, reason) => heard.push(['requeue', mine.id, reason]));
  await until(() => acquired.length === 1, 'an owner');
  await front.join({ id: 'a', score: 0 });
  await front.join({ id: 'b', score: 5 });
  await until(() => heard.length === 2, 'the proposal');
  assert.equal(await front.accept('a'), true);
  await acquired[0].close();
  await until(() => heard.length === 6, 'the requeues and the new proposal');
  const tail = heard.slice(2);
  assert.deepEqual(tail.slice(0, 2).sort(), [['requeue', 'a', 'takeover'], ['requeue', 'b', 'takeover']]);
  assert.deepEqual(tail.slice(2).sort(), [['propose', 'a'], ['propose', 'b']]);
  assert.equal(front.status('a').accepted, false, 'the accept of the old proposal is gone');
});
