'use strict';

// The lease and the owner's commits: an owner deposed competes again; one
// stopped runs its queue no more; an owner that closes writes all it has
// decided before a standby takes over; and a commit that fails is tried
// again until it is written.

const test = require('node:test');
const assert = require('node:assert/strict');
const { keysOf } = require('../../lib/redis-protocol.cjs');
const { needsRedis, redisForFile } = require('./helpers/server.cjs');
const { until, sleep } = require('./helpers/wait.cjs');
const { newName, openQueues } = require('./helpers/queues.cjs');

const shared = redisForFile(test);
const { send } = shared;
const window = () => ({ range: 10 });

// The events of these kinds of a queue, each as [kind, its first argument].
function record(queue, kinds) {
  const events = [];
  for (const kind of kinds) queue.on(kind, (first) => events.push([kind, first]));
  return events;
}

// Every commit fails from here, as a script that meets a key of the wrong
// type, before it writes anything; none of the owner's other scripts does.
// Resolves a way to wait until the commits of what the owner has read so
// far have failed, and one to mend them.
async function breakCommits(name) {
  const { stamp, stream } = keysOf(name);
  const failures = async () => {
    const info = await send('INFO', 'errorstats');
    return Number(/errorstat_WRONGTYPE:count=(\d+)/.exec(info)?.[1] ?? 0);
  };
  await shared.admin.multi().del(stamp).rPush(stamp, 'not a stamp').exec();
  return {
    // Once the owner has read `count` entries, two failures: the commit
    // under way then, and the one of what it decided on them.
    async failedOn(count) {
      await until(async () => Number((await send('XPENDING', stream, 'owner'))[0]) === count, `${count} entries read`);
      const seen = await failures();
      await until(async () => (await failures()) >= seen + 2, 'the commits failed');
    },
    mend: () => send('DEL', stamp),
  };
}

test('an owner deposed competes for the lease again, and owns the queue once it is free', needsRedis(), async (t) => {
  const LEASE_MS = 600;
  const name = newName('ownership');
  const [owner, front] = await openQueues(t, shared.redis, 2, (i) => ({ window, leaseMs: LEASE_MS, owner: i === 0 }), name);
  const events = record(owner, ['acquired', 'lost']);
  const pairs = record(front, ['pair']);
  await until(() => events.length === 1, 'the lease');
  // Another takes the lease for a while, and lets it run out.
  await send('SET', keysOf(name).lease, 'another owner', 'PX', LEASE_MS / 2, 'XX');
  await until(() => events.length === 3, () => `the lease lost and taken again: ${JSON.stringify(events)}`);
  assert.deepEqual(events.map(([kind]) => kind), ['acquired', 'lost', 'acquired']);
  await front.join({ id: 'a', score: 1 });
  await front.join({ id: 'b', score: 2 });
  await until(() => pairs.length === 2, 'a pairing');
});

test("a stopped owner's queue sweeps no more", needsRedis(), async (t) => {
  const name = newName('ownership');
  let calls = 0;
  const counted = () => {
    calls++;
    return { range: -1 };
  };
  const [owner] = await openQueues(t, shared.redis, 1, () => ({ window: counted, sweepIntervalMs: 10 }), name);
  await until(async () => (await send('EXISTS', keysOf(name).lease)) === 1, 'an owner');
  const [standby, front] = await openQueues(t, shared.redis, 2, (i) => ({
    window: () => ({ range: -1 }), sweepIntervalMs: 10, owner: i === 0,
  }), name);
  const acquired = record(standby, ['acquired']);
  await front.join({ id: 'waiting', score: 1 });
  await until(() => calls > 1, "the owner's sweeps");
  await owner.close();
  await until(() => acquired.length === 1, 'the takeover');
  const callsAtClose = calls;
  await sleep(300);
  assert.equal(calls, callsAtClose, 'window() called by the closed owner');
});

test('an owner that closes writes all it has decided before the standby takes over', needsRedis(), async (t) => {
  const LEAVE_AFTER_MS = 400; // how long the goodbye waits for an answer the owner cannot write
  const name = newName('ownership');
  const keys = keysOf(name);
  const [owner] = await openQueues(t, shared.redis, 1, () => ({ window, leaveAfterMs: LEAVE_AFTER_MS }), name);
  await until(async () => (await send('EXISTS', keys.lease)) === 1, 'an owner');
  const [standby, front] = await openQueues(t, shared.redis, 2, (i) => ({ window, leaveAfterMs: LEAVE_AFTER_MS, owner: i === 0 }), name);
  const acquired = [];
  standby.on('acquired', (info) => acquired.push(info));
  const pairs = record(front, ['pair']);
  await owner.join({ id: 'own', score: 1000 });
  const [tickets] = await send('KEYS', keys.tickets('*'));
  const commits = await breakCommits(name);
  await front.join({ id: 'a', score: 1 });
  await front.join({ id: 'b', score: 2 });
  await commits.failedOn(3); // its own participant's join, and a and b
  // The owner's process deletes its tickets once its goodbye has given up
  // waiting, and its Owner then closes.
  const closed = owner.close();
  await until(async () => (await send('EXISTS', tickets)) === 0, 'the goodbye over');
  await commits.mend();
  await closed;
  await until(() => acquired.length === 1 && pairs.length === 2, 'the takeover and the pairing told');
  assert.deepEqual(acquired, [{ replayed: 0 }]);
});

test('a commit that fails is tried again until it is written', needsRedis(), async (t) => {
  const name = newName('ownership');
  const [, front] = await openQueues(t, shared.redis, 2, (i) => ({ window, owner: i === 0 }), name);
  await until(async () => (await send('EXISTS', keysOf(name).lease)) === 1, 'an owner');
  const pairs = record(front, ['pair']);
  const commits = await breakCommits(name);
  await front.join({ id: 'a', score: 1 });
  await front.join({ id: 'b', score: 2 });
  await commits.failedOn(2);
  await commits.mend();
  await until(() => pairs.length === 2, 'the pairing written');
});

test('an owner keeps its lease through a replay and reads that a slow window() makes far longer than the lease', needsRedis(), async (t) => {
  const LEASE_MS = 200;
  const WINDOW_MS = 0.5; // a thousand joins take two and a half leases
  const JOINS = 1000;
  const name = newName('ownership');
  const exact = () => ({ range: 0 });
  const slowWindow = () => {
    const end = performance.now() + WINDOW_MS;
    while (performance.now() < end);
    return { range: 0 };
  };
  const [first, front] = await openQueues(t, shared.redis, 2, (i) => ({ window: exact, owner: i === 0 }), name);
  // Scores apart, so that nobody pairs until the last join, with the last of these.
  const joins = (from) => Promise.all(Array.from({ length: JOINS }, (_, i) => front.join({ id: from + i, score: 10 * (from + i) })));
  await joins(0);
  await until(async () => (await first.stats()).waiting === JOINS, 'the first owner has them all');
  await first.close();
  await joins(JOINS); // read, not replayed, by the next owner
  const [next] = await openQueues(t, shared.redis, 1, () => ({ window: slowWindow, leaseMs: LEASE_MS, sweepIntervalMs: 0 }), name);
  const events = record(next, ['acquired', 'lost']);
  let paired = false;
  front.once('pair', () => { paired = true; });
  await front.join({ id: 'last', score: 10 * (2 * JOINS - 1) });
  await until(() => paired, () => `the last pairing: ${JSON.stringify(events)}`);
  await sleep(LEASE_MS);
  assert.deepEqual(events, [['acquired', { replayed: JOINS }]]);
});
