'use strict';

// A queue's stats() as Prometheus metrics with prom-client, read when the
// registry is scraped: counters from the cumulative counts, gauges from
// the current ones and from the percentiles. Prints one scrape after some
// simulated pairings and another sweep. prom-client is the application's dependency, not
// pairlot's: npm install prom-client.

const client = require('prom-client');
const { Queue } = require('pairlot');

let clock = 0;
const queue = new Queue({ window: (waitedMs) => ({ range: 5 + waitedMs / 10 }), sweepIntervalMs: 0, now: () => clock });

// The part from here to the scrape is in docs/patterns.md.
const registry = new client.Registry();

// A Prometheus counter only goes up, and stats() counts since the queue was
// made: each scrape adds what was counted since the one before.
function counter(name, help, read) {
  let counted = 0;
  return new client.Counter({
    name, help, registers: [registry],
    collect() {
      const total = read(queue.stats());
      this.inc(total - counted);
      counted = total;
    },
  });
}

function gauge(name, help, read) {
  return new client.Gauge({ name, help, registers: [registry], collect() { this.set(read(queue.stats())); } });
}

// Percentiles the queue has worked out, as a gauge with a quantile label.
function quantiles(name, help, read) {
  return new client.Gauge({
    name, help, labelNames: ['quantile'], registers: [registry],
    collect() {
      const { p50, p90, p99 } = read(queue.stats());
      for (const [quantile, value] of [['0.5', p50], ['0.9', p90], ['0.99', p99]]) this.set({ quantile }, value);
    },
  });
}

counter('matchmaking_joined_total', 'Joins accepted, those paired at once included.', (s) => s.joined);
counter('matchmaking_paired_total', 'Participants paired, two per pairing.', (s) => s.paired);
counter('matchmaking_expired_total', 'Participants expired, by wait or by not accepting.', (s) => s.expired);
counter('matchmaking_left_total', 'Participants who left or declined.', (s) => s.left);
gauge('matchmaking_waiting', 'Participants waiting now.', (s) => s.waiting);
gauge('matchmaking_longest_wait_seconds', 'The longest current wait.', (s) => s.longestWaitMs / 1000);
quantiles('matchmaking_wait_seconds', 'Waits of the latest participants paired.', (s) => ({
  p50: s.waitMs.p50 / 1000, p90: s.waitMs.p90 / 1000, p99: s.waitMs.p99 / 1000,
}));
quantiles('matchmaking_score_gap', 'Score gaps of the latest pairings.', (s) => s.gap);
// Serve it: http.createServer(async (req, res) => res.end(await registry.metrics()))

async function main() {
  // Ten players: 1 and 2 pair at a join, 3 and 4 at a sweep, 7 and 8 at a
  // join; then a scrape, and a sweep that pairs 5 and 6.
  for (const [id, score] of [[1, 1000], [2, 1004], [3, 2000], [4, 2030], [5, 3000], [6, 3100]]) queue.join({ id, score });
  clock = 300;
  queue.sweep();
  for (const [id, score] of [[7, 5000], [8, 5002], [9, 9000], [10, 9900]]) queue.join({ id, score });
  await registry.metrics();
  clock = 1300;
  queue.sweep();
  process.stdout.write(await registry.metrics());
}

main();
