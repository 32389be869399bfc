'use strict';

// Every script an owner runs, called with the token of an owner that has
// been deposed: it refuses and changes nothing, so that an owner paused or
// cut off past its lease can neither take entries, nor keep or give away the
// lease, nor write.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Scripts } = require('../../lib/redis-scripts.cjs');
const { keysOf } = require('../../lib/redis-protocol.cjs');
const { startRedis, needsRedis } = require('./helpers/server.cjs');

const LEASE_MS = 60000;
const CURRENT = 'current-token';
const DEPOSED = 'deposed-token';

const lost = { message: /^PAIRLOT_LOST/ };
const CALLS = [
  ['read', (scripts) => assert.rejects(scripts.read({ token: DEPOSED, count: 10, after: '>' }), lost)],
  ['read again', (scripts) => assert.rejects(scripts.read({ token: DEPOSED, count: 10, after: '0-0' }), lost)],
  ['claim', (scripts) => assert.rejects(scripts.claim({ token: DEPOSED, cursor: '0-0', count: 10 }), lost)],
  // The lease's time to live would be ten times longer if it were renewed.
  ['renew', async (scripts) => assert.equal(await scripts.renew({ token: DEPOSED, leaseMs: 10 * LEASE_MS }), null)],
  ['release', async (scripts) => assert.equal(await scripts.release({ token: DEPOSED, leaseMs: LEASE_MS }), 0)],
  ['commit', (scripts) => assert.rejects(scripts.commit({
    token: DEPOSED, seq: 1, snapshot: '{}', trim: '', acks: [], frees: [], outcomes: new Map([['m1', '[]']]), counts: { left: 1 },
  }), lost)],
  ['reap', (scripts) => assert.rejects(scripts.reap({ token: DEPOSED, leaveAfterMs: 1, graceMs: 1 }), lost)],
  ['remove', (scripts) => assert.rejects(scripts.remove({ token: DEPOSED, members: ['m1'], ttlMs: 1 }), lost)],
];

test('a deposed owner\'s token: every owner script refuses it and changes nothing', needsRedis(), async (t) => {
  const redis = await startRedis();
  t.after(() => redis.stop());
  const client = await redis.client();
  const keys = keysOf('fenced');
  const scripts = new Scripts(client, keys);
  const send = (...args) => client.sendCommand(args.map(String));
  // The current owner holds one entry pending; a second waits unread.
  assert.notEqual(await scripts.acquire({ token: CURRENT, leaseMs: LEASE_MS }), null);
  await send('XADD', keys.stream, '*', 'j', '{}');
  assert.equal((await scripts.read({ token: CURRENT, count: 10, after: '>' })).entries.length, 1);
  await send('XADD', keys.stream, '*', 'j', '{}');
  await send('ZADD', keys.alive, 0, 'm1');
  await send('XADD', keys.outcomes('m1'), '*', 'm', '[]');

  const state = async () => ({
    lease: await send('GET', keys.lease),
    handoff: await send('EXISTS', keys.handoff),
    pending: await send('XPENDING', keys.stream, 'owner'),
    delivered: (await send('XINFO', 'GROUPS', keys.stream))[0],
    stream: await send('XLEN', keys.stream),
    alive: await send('ZRANGE', keys.alive, 0, -1, 'WITHSCORES'),
    written: [await send('GET', keys.stamp), await send('HGETALL', keys.counts), await send('XLEN', keys.outcomes('m1'))],
    expiring: await send('PTTL', keys.outcomes('m1')),
  });
  const before = await state();
  for (const [name, call] of CALLS) {
    await call(scripts);
    assert.deepEqual(await state(), before, name);
    assert.ok(await send('PTTL', keys.lease) <= LEASE_MS, `${name}: the lease was extended`);
  }
});
