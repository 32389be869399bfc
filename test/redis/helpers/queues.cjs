'use strict';

// RedisQueues of the tests, each on a connection of its own and closed
// after its test, under names that no other test of the process uses.

const { RedisQueue } = require('pairlot/redis');

let names = 0;

const newName = (label = 'unit') => `${label}-${++names}`;

// `count` queues of one name on `redis`; options(i) gives the i-th its own.
async function openQueues(t, redis, count, options, name = newName()) {
  const made = [];
  for (let i = 0; i < count; i++) {
    made.push(new RedisQueue({ client: await redis.client(), name, sweepIntervalMs: 0, ...options(i) }));
  }
  t.after(() => Promise.all(made.map((q) => q.close())));
  return made;
}

module.exports = { newName, openQueues };
