'use strict';

// A process of an app that shares one RedisQueue: it joins participants at a
// steady rate and prints one JSON line per join and per event. On stdin,
// 'stop' ends its joins ('stopped' once all have resolved) and 'exit' closes
// it; SIGTERM closes it too.

const { createClient } = require('redis');
const { RedisQueue } = require('pairlot/redis');
const { window } = require('./faults.cjs');

const TICK_MS = 10;
const SCORES = 1000;

const config = JSON.parse(process.argv[2]);
const print = (record) => process.stdout.write(`${JSON.stringify({ worker: config.worker, ...record })}\n`);

async function main() {
  const client = createClient({ url: config.url });
  client.on('error', () => {});
  await client.connect();
  const queue = new RedisQueue({
    client,
    name: config.name,
    window,
    mutual: true,
    maxWaitMs: config.maxWaitMs,
    sweepIntervalMs: config.sweepIntervalMs,
    leaseMs: config.leaseMs,
    leaveAfterMs: config.leaveAfterMs,
    owner: config.owner,
  });
  queue.on('acquired', ({ replayed }) => print({ e: 'acquired', replayed, at: Date.now() }));
  queue.on('lost', () => print({ e: 'lost', at: Date.now() }));
  queue.on('pair', (mine, peer, info) => print({ e: 'pair', id: mine.id, peer, info, at: Date.now() }));
  queue.on('expire', (mine, reason) => print({ e: 'expire', id: mine.id, reason, at: Date.now() }));

  // Participants who wait for good (they admit nobody), for a long replay.
  const FILL_BATCH = 1000;
  for (let k = 0; k < config.fill; k += FILL_BATCH) {
    const batch = [];
    for (let j = k; j < Math.min(config.fill, k + FILL_BATCH); j++) {
      batch.push(queue.join({ id: `${config.worker}-solo-${j}`, score: 0, data: { solo: true } }));
    }
    await Promise.all(batch);
  }
  if (config.fill > 0) print({ e: 'filled', count: config.fill });

  let joined = 0;
  const inFlight = new Set();
  const perTick = config.rate * TICK_MS / 1000;
  let owed = 0;
  const joining = config.rate > 0 ? setInterval(() => {
    for (owed += perTick; owed >= 1; owed--) {
      const id = `${config.worker}-${++joined}`;
      const score = Math.floor(Math.random() * SCORES);
      const join = queue.join({ id, score }).then(
        () => print({ e: 'join', id, score, at: Date.now() }),
        (error) => print({ e: 'refused', id, code: error.code, message: error.message }),
      );
      inFlight.add(join);
      join.finally(() => inFlight.delete(join));
    }
  }, TICK_MS) : null;

  const close = async () => {
    clearInterval(joining);
    await queue.close();
    client.destroy();
    print({ e: 'closed', at: Date.now() });
    process.exit(0);
  };
  process.on('SIGTERM', close);
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (text) => {
    if (text.includes('stop')) {
      clearInterval(joining);
      Promise.all(inFlight).then(() => print({ e: 'stopped' }));
    }
    if (text.includes('exit')) close();
  });
  print({ e: 'ready', pid: process.pid });
}

main();
