'use strict';

// RedisQueue on a Redis Cluster of three masters, through the cluster client
// of the redis package: two queues whose keys live on different nodes pair,
// hand the lease over with the waiting kept, and count.

const test = require('node:test');
const assert = require('node:assert/strict');
const { RedisQueue } = require('pairlot/redis');
const { startCluster, needsRedis } = require('./helpers/server.cjs');
const { until } = require('./helpers/wait.cjs');

const NODES = 3;

test('queues on different nodes of a cluster pair, hand over and count', needsRedis(), async (t) => {
  const cluster = await startCluster(NODES);
  t.after(() => cluster.stop());
  const names = [];
  const taken = new Set();
  for (let k = 0; names.length < 2; k++) {
    const node = await cluster.nodeOf(`pairlot:{cluster-${k}}:lease`);
    if (!taken.has(node)) names.push(`cluster-${k}`);
    taken.add(node);
  }
  const window = () => ({ range: 10 });
  await Promise.all(names.map(async (name) => {
    const make = async (owner) => new RedisQueue({ client: await cluster.client(), name, window, owner });
    const owners = [await make(true), await make(true)];
    const front = await make(false);
    const acquired = [];
    for (const owner of owners) owner.on('acquired', ({ replayed }) => acquired.push([owner, replayed]));
    const paired = [];
    front.on('pair', (mine, peer) => paired.push([mine.id, peer.id]));
    await front.join({ id: 'a', score: 100 });
    await front.join({ id: 'b', score: 105 });
    await front.join({ id: 'c', score: 500 });
    await until(() => paired.length === 2 && acquired.length === 1, `${name}: a pairing`);
    assert.deepEqual(paired.sort(), [['a', 'b'], ['b', 'a']]);
    await acquired[0][0].close();
    await until(() => acquired.length === 2, `${name}: the takeover`);
    assert.equal(acquired[1][1], 1, 'c replayed');
    await front.join({ id: 'd', score: 495 });
    await until(() => paired.length === 4, `${name}: c paired after the takeover`);
    const stats = await front.stats();
    assert.deepEqual([stats.joined, stats.paired, stats.waiting, stats.processes], [4, 4, 0, 2]);
    await Promise.all([front.close(), acquired[1][0].close()]);
  }));
});
