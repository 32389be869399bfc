'use strict';

// A simulated ranked queue on a Queue driven by a tick loop. Players arrive a
// few dozen per tick; everyone waiting searches again at each tick with a
// window widened by their wait; some give up early and the rest expire after
// MAX_WAIT_TICKS. The same players go through the queue twice: with only the
// searcher's window counting, and with mutual windows, where a pairing must
// fit both players' windows. At the end it prints how well the pairing went
// in each.

const { Queue } = require('pairlot');
const { seededRandom } = require('./seeded-random.cjs');

const PLAYERS = 100_000;
const ARRIVALS_PER_TICK = 30;
const EXTRA_TICKS = 10;          // keep ticking a little after the last arrival
const SCORE_MEAN = 1500;
const SCORE_SD = 300;
const RANGE_START = 5;           // first search is +-5 around the player's score
const RANGE_STEP = 15;           // each widening adds this much...
const RANGE_MAX = 400;           // ...up to this cap
const WIDEN_EVERY = 3;           // ticks between widenings
const MAX_WAIT_TICKS = 60;       // then the queue expires the player
const IMPATIENT_SHARE = 0.02;    // players who leave after a few ticks
const REGIONS = ['eu', 'na', 'asia'];
const REGION_WEIGHTS = [0.45, 0.35, 0.20];
const VOICE_SHARE = 0.3;         // players tagged 'voice'
const BLOCK_REGION_SHARE = 0.1;  // players who refuse one other region
const BLOCK_VOICE_SHARE = 0.05;  // players who refuse 'voice' players
const SEED = 12345;

const rangeAfter = (ticks) => Math.min(RANGE_MAX, RANGE_START + RANGE_STEP * Math.floor(ticks / WIDEN_EVERY));

function pickRegion(random) {
  let r = random();
  for (let i = 0; i < REGIONS.length - 1; i++) {
    if (r < REGION_WEIGHTS[i]) return REGIONS[i];
    r -= REGION_WEIGHTS[i];
  }
  return REGIONS[REGIONS.length - 1];
}

// The same players for every run: { id, score, tags, blockedTags, arrivedAt, leavesAt }.
function makePlayers() {
  const { random, normal } = seededRandom(SEED);
  return Array.from({ length: PLAYERS }, (_, i) => {
    const region = pickRegion(random);
    const tags = random() < VOICE_SHARE ? [region, 'voice'] : [region];
    const blockedTags = [];
    if (random() < BLOCK_REGION_SHARE) {
      const others = REGIONS.filter((r) => r !== region);
      blockedTags.push(others[Math.floor(random() * others.length)]);
    }
    if (tags.length === 1 && random() < BLOCK_VOICE_SHARE) blockedTags.push('voice');
    const arrivedAt = Math.floor(i / ARRIVALS_PER_TICK);
    const leavesAt = random() < IMPATIENT_SHARE ? arrivedAt + 1 + Math.floor(random() * 5) : Infinity;
    return { id: i + 1, score: Math.max(0, Math.round(normal(SCORE_MEAN, SCORE_SD))), tags, blockedTags, arrivedAt, leavesAt };
  });
}

function percentiles(values) {
  const sorted = Float64Array.from(values).sort();
  const at = (p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)] : 0);
  return `${at(0.5)} / ${at(0.9)} / ${at(0.99)} / ${at(1)}`;
}

function simulate(players, options) {
  let tick = 0;
  const lastRange = new Map();  // player -> its window at its last search
  const queue = new Queue({
    window: (waitedTicks, player) => {
      const range = rangeAfter(waitedTicks);
      lastRange.set(player, range);
      return { range };
    },
    sweepIntervalMs: 0,         // the tick loop sweeps
    maxWaitMs: MAX_WAIT_TICKS,
    now: () => tick,            // the queue's clock counts ticks
    ...options,
  });
  const gaps = [];
  const waits = [];
  let outside = 0;
  let beyond = 0;
  let expired = 0;
  let left = 0;
  let largest = 0;
  queue.on('pair', (a, b) => {
    const gap = Math.abs(a.score - b.score);
    gaps.push(gap);
    waits.push(tick - a.arrivedAt, tick - b.arrivedAt);
    for (const player of [a, b]) {
      if (gap > lastRange.get(player)) {
        outside++;
        beyond = Math.max(beyond, gap - lastRange.get(player));
      }
    }
  });
  queue.on('expire', () => expired++);

  const leaving = new Map();    // tick -> players who give up then
  const start = process.hrtime.bigint();
  let sweepNs = 0n;
  const lastTick = Math.ceil(PLAYERS / ARRIVALS_PER_TICK) + EXTRA_TICKS;
  for (let next = 0; tick < lastTick; tick++) {
    for (const player of leaving.get(tick) ?? []) if (queue.leave(player.id)) left++;
    leaving.delete(tick);
    const sweepStart = process.hrtime.bigint();
    queue.sweep();
    sweepNs += process.hrtime.bigint() - sweepStart;
    for (; next < players.length && players[next].arrivedAt === tick; next++) {
      const player = players[next];
      if (queue.join(player) === null && player.leavesAt !== Infinity) {
        if (!leaving.has(player.leavesAt)) leaving.set(player.leavesAt, []);
        leaving.get(player.leavesAt).push(player);
      }
    }
    largest = Math.max(largest, queue.size);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return {
    ticks: lastTick, paired: waits.length, expired, left, waiting: queue.size, largest,
    gaps, waits, outside, beyond, seconds, sweepMs: Number(sweepNs) / 1e6 / lastTick,
  };
}

const players = makePlayers();
const runs = [
  ['searcher window', simulate(players, {})],
  ['mutual windows', simulate(players, { mutual: true })],
];

const pct = (n) => `${n} (${((100 * n) / PLAYERS).toFixed(2)}%)`;
const row = (label, of) => console.log(label.padEnd(30) + runs.map(([, r]) => String(of(r)).padEnd(26)).join(''));
const { ticks } = runs[0][1];
console.log(`Ranked queue: ${PLAYERS} players over ${ticks} ticks.`);
console.log(`A tick is one step of the simulated clock: those giving up leave, everyone waiting
searches again (one sweep of the queue), then ${ARRIVALS_PER_TICK} players arrive and search. A window is +-${RANGE_START},
widened by ${RANGE_STEP} every ${WIDEN_EVERY} ticks of waiting up to +-${RANGE_MAX}; a player expires after ${MAX_WAIT_TICKS} ticks,
and ${IMPATIENT_SHARE * 100}% give up after 1 to 5. Mutual windows pair two players only within both windows.`);
console.log('');
console.log(''.padEnd(30) + runs.map(([name]) => name.padEnd(26)).join(''));
row('players paired', (r) => pct(r.paired));
row('paired outside own window', (r) => pct(r.outside));
row('  by at most', (r) => r.beyond);
row('expired', (r) => pct(r.expired));
row('gave up', (r) => pct(r.left));
row('still waiting', (r) => r.waiting);
row('largest queue', (r) => r.largest);
row('score gap p50/p90/p99/max', (r) => percentiles(r.gaps));
row('wait ticks p50/p90/p99/max', (r) => percentiles(r.waits));
row('ms per sweep', (r) => r.sweepMs.toFixed(3));
row('seconds in all', (r) => r.seconds.toFixed(2));
