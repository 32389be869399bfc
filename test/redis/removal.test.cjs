'use strict';

// A process that the owner removed while it was alive (a pause, a long GC,
// a cut link), and a Redis that lost the queue's data: each process goes on
// as a new one and joins its participants again with their waits, its calls
// in flight reject to their callers, and nobody is lost.

const test = require('node:test');
const assert = require('node:assert/strict');
const { RedisQueue } = require('pairlot/redis');
const { startRedis, needsRedis } = require('./helpers/server.cjs');
const { until, sleep } = require('./helpers/wait.cjs');
const { startProxy } = require('./helpers/proxy.cjs');

let redis;
let names = 0;
test.before(async () => { if (needsRedis().skip === undefined) redis = await startRedis(); });
test.after(() => redis?.stop());

const LEAVE_AFTER_MS = 400;

// An owner and a front of one new name, with three waiting participants
// who pair with nobody: p1 and p2 in the front, p3 in the owner. The front
// reaches Redis through `url`.
async function threeWaiting(t, url = redis.url) {
  const name = `removal-${++names}`;
  const options = { name, window: () => ({ range: 10 }), sweepIntervalMs: 0, leaveAfterMs: LEAVE_AFTER_MS };
  const owner = new RedisQueue({ client: await redis.client(), ...options });
  const front = new RedisQueue({ client: await redis.client({ url }), ...options, owner: false });
  t.after(() => Promise.all([owner.close(), front.close()]));
  const events = [];
  for (const [queue, label] of [[owner, 'owner'], [front, 'front']]) {
    for (const kind of ['pair', 'expire']) queue.on(kind, (mine, other) => events.push([label, kind, mine.id, other]));
  }
  const joinedAt = Date.now();
  await front.join({ id: 'p1', score: 0 });
  await front.join({ id: 'p2', score: 1000 });
  await owner.join({ id: 'p3', score: 2000 });
  await until(async () => (await owner.stats()).waiting === 3, 'three waiting');
  return { name, owner, front, events, joinedAt };
}

// Calls in flight through the front; each resolves or rejects with
// ERR_PROCESS_REMOVED, none unhandled.
function callsInFlight(t, front) {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  t.after(() => process.off('unhandledRejection', onUnhandled));
  const calls = [front.accept('nobody'), front.decline('p2'), front.leave('nobody')];
  return async () => {
    for (const result of await Promise.allSettled(calls)) {
      if (result.status === 'rejected') assert.equal(result.reason.code, 'ERR_PROCESS_REMOVED');
    }
    await new Promise(setImmediate);
    assert.deepEqual(unhandled, []);
  };
}

// After the fault: all three wait again, and p1 pairs with a newcomer with
// its whole wait, told to the front.
async function nobodyLost({ owner, events, joinedAt }, label) {
  await until(async () => (await owner.stats()).waiting === 3, `${label}: three waiting again`);
  await owner.join({ id: 'q', score: 5 });
  await until(() => events.some(([, kind, id]) => kind === 'pair' && id === 'p1'), `${label}: p1 paired`);
  assert.deepEqual(events.filter(([, kind]) => kind === 'expire'), [], label);
}

test('a process removed while alive joins its participants again, with their waits', needsRedis(), async (t) => {
  // The first call of the front to reach Redis again finds it removed; with
  // none in flight, its first heartbeat does.
  for (const withCalls of [true, false]) {
    await t.test(withCalls ? 'calls in flight' : 'only its heartbeats', async (t) => {
      const proxy = await startProxy(redis.port);
      const setup = await threeWaiting(t, proxy.url);
      t.after(() => proxy.close()); // after the queues have closed, through it
      const pairInfo = [];
      setup.front.on('pair', (mine, peer, info) => pairInfo.push(info));
      // The front cut off past leaveAfterMs, as by a pause: the owner removes
      // it with its participants, and what it sent meanwhile arrives after.
      proxy.cut();
      const settled = withCalls ? callsInFlight(t, setup.front) : async () => {};
      await until(async () => (await setup.owner.stats()).left === 2, 'the removal');
      proxy.restore();
      await settled();
      await nobodyLost(setup, 'removed');
      assert.ok(pairInfo[0].waitedMs[0] >= Date.now() - setup.joinedAt - 1000, `the wait kept: ${pairInfo[0].waitedMs[0]}`);
    });
  }
});

test('a Redis that lost the queue: every process joins its participants again', needsRedis(), async (t) => {
  const setup = await threeWaiting(t);
  const pairInfo = [];
  setup.front.on('pair', (mine, peer, info) => pairInfo.push(info));
  const admin = await redis.client();
  await sleep(300);
  await admin.sendCommand(['FLUSHALL']);
  const settled = callsInFlight(t, setup.front);
  await settled();
  await nobodyLost(setup, 'flushed');
  assert.ok(pairInfo[0].waitedMs[0] >= 300, `the wait kept: ${pairInfo[0].waitedMs[0]}`);
  admin.destroy();
});
