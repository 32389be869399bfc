'use strict';

// What a queue leaves in Redis: a process's keys once it has closed or been
// removed, the stream's entries once their participants have settled; and
// close(), which writes the joins made before it ahead of its goodbye.

const test = require('node:test');
const assert = require('node:assert/strict');
const { keysOf } = require('../../lib/redis-protocol.cjs');
const { needsRedis, redisForFile } = require('./helpers/server.cjs');
const { until, sleep } = require('./helpers/wait.cjs');
const { newName, openQueues } = require('./helpers/queues.cjs');

const shared = redisForFile(test);
const { send } = shared;
const window = () => ({ range: 10 });

test("a process's outcome stream and tickets: deleted at its close, gone after its removal", needsRedis(), async (t) => {
  const LEAVE_AFTER_MS = 500;
  const ends = {
    async close(joiner) {
      await joiner.queue.close();
      assert.deepEqual(await joiner.keysLeft(), [0, 0]);
    },
    // Its heartbeats stop. Its tickets go at once; its outcome stream is kept
    // 2 × leaveAfterMs, for a process that was only paused to read.
    async removal(joiner, owner) {
      joiner.client.destroy();
      await until(async () => (await owner.stats()).left === 1, 'the removal');
      await until(async () => (await joiner.keysLeft())[1] === 0, 'the tickets deleted');
      const ttl = await send('PTTL', joiner.keys.outcomes);
      assert.ok(ttl > 0 && ttl <= 2 * LEAVE_AFTER_MS, `the outcome stream's time to live: ${ttl}`);
      await until(async () => (await joiner.keysLeft())[0] === 0, 'the outcome stream expired');
    },
  };
  for (const [end, check] of Object.entries(ends)) {
    await t.test(end, async (t) => {
      const name = newName('cleanup');
      const client = await shared.redis.client();
      const [owner, queue] = await openQueues(t, shared.redis, 2, (i) => ({
        window, leaveAfterMs: LEAVE_AFTER_MS, ...(i === 1 ? { client, owner: false } : {}),
      }), name);
      const pairs = [];
      queue.on('pair', (mine) => pairs.push(mine.id));
      await queue.join({ id: 'a', score: 0 });
      await queue.join({ id: 'b', score: 1 });
      await queue.join({ id: 'waiting', score: 1000 });
      await until(() => pairs.length === 2, 'a pairing told');
      const [tickets] = await send('KEYS', keysOf(name).tickets('*'));
      const member = tickets.slice(tickets.lastIndexOf(':') + 1);
      const keys = { outcomes: keysOf(name).outcomes(member), tickets };
      const keysLeft = async () => [await send('EXISTS', keys.outcomes), await send('EXISTS', keys.tickets)];
      assert.deepEqual(await keysLeft(), [1, 1]);
      await check({ queue, client, keys, keysLeft }, owner);
    });
  }
});

test('a join made just before close() is written ahead of the goodbye, and leaves with the others', needsRedis(), async (t) => {
  const name = newName('cleanup');
  const [owner] = await openQueues(t, shared.redis, 1, () => ({ window }), name);
  // join() takes its participant in a turn of the microtask queue after its
  // call (once the start is known to be done); close() comes one turn or more after that.
  const TURNS = [1, 2, 3];
  for (const turns of TURNS) {
    const [closer] = await openQueues(t, shared.redis, 1, () => ({ window, owner: false }), name);
    await closer.stats();
    const joined = closer.join({ id: `j${turns}`, score: turns * 100 });
    for (let i = 0; i < turns; i++) await null;
    await closer.close();
    await joined;
  }
  const stats = await owner.stats();
  assert.deepEqual([stats.joined, stats.left, stats.waiting], [TURNS.length, TURNS.length, 0]);
});

test('the entries of participants who settled are trimmed from the stream, those of one waiting kept', needsRedis(), async (t) => {
  // Redis trims a stream by whole nodes; small ones make the trim show.
  const NODE_ENTRIES = 10;
  const PAIRS = 40;
  const reply = await send('CONFIG', 'GET', 'stream-node-max-entries');
  const nodeEntries = Array.isArray(reply) ? reply[1] : reply['stream-node-max-entries'];
  await send('CONFIG', 'SET', 'stream-node-max-entries', NODE_ENTRIES);
  t.after(() => send('CONFIG', 'SET', 'stream-node-max-entries', nodeEntries));
  const name = newName('cleanup');
  const keys = keysOf(name);
  const [, front] = await openQueues(t, shared.redis, 2, (i) => ({ window, owner: i === 0 }), name);
  let paired = 0;
  front.on('pair', () => paired++);
  await Promise.all(Array.from({ length: 2 * PAIRS }, (_, i) => front.join({ id: `p${i}`, score: 1000 * ((i >> 1) + 1) + (i & 1) })));
  await front.join({ id: 'waiting', score: 0 });
  const [entry] = (await send('HGET', keys.ids, 'waiting')).split(' ');
  await until(() => paired === 2 * PAIRS, 'the pairings');
  // The owner trims at a commit a while after the last; pairs that join keep it committing.
  let probes = 0;
  let before = null;
  await until(async () => {
    const score = 1000 * (PAIRS + 1 + ++probes);
    await Promise.all(['a', 'b'].map((half) => front.join({ id: `probe-${probes}${half}`, score })));
    await sleep(100);
    before = (await send('XRANGE', keys.stream, '-', `(${entry}`)).length;
    return before < NODE_ENTRIES;
  }, () => `${before} entries before the waiting one's`);
  assert.equal((await send('XRANGE', keys.stream, entry, entry)).length, 1, "the waiting one's entry");
  assert.equal((await front.stats()).waiting, 1);
});
