'use strict';

// The owner's removal of processes by their heartbeats: a dead one leaves
// once leaveAfterMs has passed since its last heartbeat, not later and not
// sooner; a live one, however idle, never does; and what a removed one had
// written before its removal changes nothing after it. Processes that are
// not RedisQueues are written into Redis here as the scripts would write
// them, at the times a test needs.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Scripts } = require('../../lib/redis-scripts.cjs');
const { encodeJoin, encodeRequest, joinHold, keysOf } = require('../../lib/redis-protocol.cjs');
const { needsRedis, redisForFile } = require('./helpers/server.cjs');
const { until, sleep } = require('./helpers/wait.cjs');
const { newName, openQueues } = require('./helpers/queues.cjs');

const shared = redisForFile(test);
const { send } = shared;
const redisNow = async () => {
  const [seconds, micros] = await send('TIME');
  return Number(seconds) * 1000 + Math.floor(Number(micros) / 1000);
};
const isAlive = async (keys, member) => (await send('ZSCORE', keys.alive, member)) !== null;
// A process whose last heartbeat was at `beatAt`, Redis's clock.
const lastBeatAt = (keys, member, beatAt) => send('ZADD', keys.alive, beatAt, member);

test('what a removed process wrote before its removal: its join is not admitted, nothing is written to it', needsRedis(), async (t) => {
  const LEAVE_AFTER_MS = 400;
  const name = newName('reap');
  const keys = keysOf(name);
  const [, front] = await openQueues(t, shared.redis, 2, (i) => ({
    window: () => ({ range: 10 }), leaveAfterMs: LEAVE_AFTER_MS, owner: i === 0,
  }), name);
  const pairs = new Map();
  front.on('pair', (mine, peer) => pairs.set(mine.id, peer.id));
  const gone = 'gone-process';
  await lastBeatAt(keys, gone, await redisNow() - 10 * LEAVE_AFTER_MS);
  await until(async () => !(await isAlive(keys, gone)), 'the removal');
  // Its join and a request, in the stream as the owner reads them late, an
  // owner that lags behind the stream.
  const entry = await send('XADD', keys.stream, '*', 'j', encodeJoin({
    id: 'late', member: gone, ticket: '1', participant: JSON.stringify({ id: 'late', score: 0 }), waitedMs: 0,
  }));
  await send('HSET', keys.ids, 'late', joinHold(entry, gone, '1'));
  await send('XADD', keys.stream, '*', 'r', encodeRequest({ kind: 'leave', id: 'nobody', member: gone, number: '1' }));
  await front.join({ id: 'first', score: 0 });
  await front.join({ id: 'second', score: 1 });
  await until(() => pairs.size === 2, 'a pairing');
  assert.deepEqual(Object.fromEntries(pairs), { first: 'second', second: 'first' });
  assert.equal(await send('EXISTS', keys.outcomes(gone)), 0, 'an outcome stream made anew for the removed process');
  const stats = await front.stats();
  assert.deepEqual([stats.left, stats.waiting], [1, 0]);
});

test('a dead process is removed once leaveAfterMs has passed since its last heartbeat, between the regular looks', needsRedis(), async (t) => {
  // The regular looks are beatMs apart (a second at this leaveAfterMs); each
  // dead process's last heartbeat is put so that it is due OFFSET_MS after one.
  const LEAVE_AFTER_MS = 5000;
  const BEAT_MS = 1000;
  const OFFSET_MS = 400;
  const LATE_MS = 300; // the early look's timer and two calls, on a busy machine
  const name = newName('reap');
  const keys = keysOf(name);
  const [owner] = await openQueues(t, shared.redis, 1, () => ({ window: () => ({ range: 10 }), leaveAfterMs: LEAVE_AFTER_MS }), name);
  await until(async () => (await send('EXISTS', keys.lease)) === 1, 'an owner');
  // A process long dead is removed at the next regular look, which sets the clock of the others.
  await lastBeatAt(keys, 'probe', await redisNow() - 2 * LEAVE_AFTER_MS);
  await until(async () => !(await isAlive(keys, 'probe')), 'the probe removed');
  const lookedAt = await redisNow();
  const dueAt = [1, 2].map((looks) => lookedAt + looks * BEAT_MS + OFFSET_MS);
  for (const [i, due] of dueAt.entries()) await lastBeatAt(keys, `dead-${i}`, due - LEAVE_AFTER_MS);
  for (const [i, due] of dueAt.entries()) {
    await until(async () => !(await isAlive(keys, `dead-${i}`)), `dead-${i} removed`);
    const late = await redisNow() - due;
    assert.ok(late >= 0 && late <= LATE_MS, `dead-${i} removed ${late} ms after it was due`);
  }
  assert.equal((await owner.stats()).processes, 1);
});

test('a live process is never removed, however long it idles', needsRedis(), async (t) => {
  const LEAVE_AFTER_MS = 400;
  const name = newName('reap');
  const keys = keysOf(name);
  const [owner, front] = await openQueues(t, shared.redis, 2, (i) => ({
    window: () => ({ range: -1 }), leaveAfterMs: LEAVE_AFTER_MS, owner: i === 0,
  }), name);
  await front.join({ id: 'idle', score: 1 });
  // Another process beating often, so that the owner's clock of heartbeats
  // runs on whatever the beats of these two.
  const other = new Scripts(shared.admin, keys);
  const beating = setInterval(() => other.beat({ member: 'other', register: true }).catch(() => {}), 20);
  t.after(() => clearInterval(beating));
  await sleep(3 * LEAVE_AFTER_MS);
  const stats = await owner.stats();
  assert.deepEqual([stats.left, stats.waiting], [0, 1]);
});
