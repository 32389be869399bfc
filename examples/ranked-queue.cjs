'use strict';

// A simulated ranked queue. Players arrive a few hundred per tick, ask the pool
// for an opponent, widen their score window while they wait, and some give up.
// At the end it prints how well the pairing went.

const { Pairlot } = require('pairlot');
const { seededRandom } = require('./seeded-random.cjs');

const PLAYERS = 100_000;
const ARRIVALS_PER_TICK = 30;
const EXTRA_TICKS = 10;          // keep ticking a little after the last arrival
const SCORE_MEAN = 1500;
const SCORE_SD = 300;
const RANGE_START = 5;           // first search is +-5 around the player's score
const RANGE_STEP = 15;           // each widening adds this much...
const RANGE_MAX = 400;           // ...up to this cap
const WIDEN_EVERY = 3;           // ticks between searches while waiting
const PATIENCE_MIN = 20;         // ticks a player waits before giving up
const PATIENCE_MAX = 80;
const IMPATIENT_SHARE = 0.02;    // players who leave almost at once
const REGIONS = ['eu', 'na', 'asia'];
const REGION_WEIGHTS = [0.45, 0.35, 0.20];
const VOICE_SHARE = 0.3;         // players tagged 'voice'
const BLOCK_REGION_SHARE = 0.1;  // players who refuse one other region
const BLOCK_VOICE_SHARE = 0.05;  // players who refuse 'voice' players
const SEED = 12345;

const { random, normal } = seededRandom(SEED);

function pickRegion() {
  let r = random();
  for (let i = 0; i < REGIONS.length - 1; i++) {
    if (r < REGION_WEIGHTS[i]) return REGIONS[i];
    r -= REGION_WEIGHTS[i];
  }
  return REGIONS[REGIONS.length - 1];
}

// Everything we know about player i; the pool knows them as id String(i + 1).
const score = new Int32Array(PLAYERS);
const arrivedAt = new Int32Array(PLAYERS);
const giveUpAt = new Int32Array(PLAYERS);
const range = new Int32Array(PLAYERS);
const tags = new Array(PLAYERS);
const blocked = new Array(PLAYERS);
const waiting = new Set();       // indexes of players currently in the pool
let peakWaiting = 0;

const gaps = [];                 // score gap of each pair
const waits = [];                // ticks waited, one entry per paired player
let matchCalls = 0;
let cancelCalls = 0;
let cancelled = 0;

const pool = new Pairlot();

function search(i, tick) {
  matchCalls++;
  const r = String(range[i]);    // lowerLimit of -r makes the window symmetric: +-r
  const { peer } = pool.Match(String(i + 1), String(score[i]), r, '-' + r, tags[i], blocked[i]);
  if (peer === '0') {
    waiting.add(i);
    peakWaiting = Math.max(peakWaiting, waiting.size);
    return;
  }
  const j = Number(peer) - 1;
  waiting.delete(i);
  waiting.delete(j);
  gaps.push(Math.abs(score[i] - score[j]));
  waits.push(tick - arrivedAt[i], tick - arrivedAt[j]);
}

function arrive(i, tick) {
  score[i] = Math.max(0, Math.round(normal(SCORE_MEAN, SCORE_SD)));
  arrivedAt[i] = tick;
  giveUpAt[i] = tick + (random() < IMPATIENT_SHARE
    ? 1 + Math.floor(random() * 5)
    : PATIENCE_MIN + Math.floor(random() * (PATIENCE_MAX - PATIENCE_MIN + 1)));
  range[i] = RANGE_START;

  const region = pickRegion();
  tags[i] = random() < VOICE_SHARE ? [region, 'voice'] : [region];
  blocked[i] = [];
  if (random() < BLOCK_REGION_SHARE) {
    const others = REGIONS.filter((r) => r !== region);
    blocked[i].push(others[Math.floor(random() * others.length)]);
  }
  if (tags[i].length === 1 && random() < BLOCK_VOICE_SHARE) blocked[i].push('voice');

  search(i, tick);
}

// Players already waiting either give up or search again with a wider window.
function tend(tick) {
  for (const i of waiting) {
    if (tick >= giveUpAt[i]) {
      cancelCalls++;
      if (!pool.Cancel(String(i + 1))) throw new Error(`player ${i + 1} was not waiting`);
      waiting.delete(i);
      cancelled++;
    } else if ((tick - arrivedAt[i]) % WIDEN_EVERY === 0) {
      range[i] = Math.min(RANGE_MAX, range[i] + RANGE_STEP);
      search(i, tick);
    }
  }
}

const lastTick = Math.ceil(PLAYERS / ARRIVALS_PER_TICK) + EXTRA_TICKS;
let arrived = 0;
const start = process.hrtime.bigint();
for (let tick = 0; tick < lastTick; tick++) {
  tend(tick);
  for (let k = 0; k < ARRIVALS_PER_TICK && arrived < PLAYERS; k++) arrive(arrived++, tick);
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)] : 0;
}
const sortedGaps = Float64Array.from(gaps).sort();
const sortedWaits = Float64Array.from(waits).sort();
const pct = (n) => `(${((100 * n) / arrived).toFixed(2)}%)`;
const row = (label, value) => console.log(`${label.padEnd(22)}${value}`);
const calls = matchCalls + cancelCalls;

console.log(`Ranked queue, ${lastTick} ticks`);
row('players arrived', arrived);
row('pairs made', gaps.length);
row('players paired', `${waits.length} ${pct(waits.length)}`);
row('cancelled', `${cancelled} ${pct(cancelled)}`);
row('still waiting', `${waiting.size} ${pct(waiting.size)}`);
row('largest pool', peakWaiting);
row('score gap',
  `median ${percentile(sortedGaps, 0.5)}  p90 ${percentile(sortedGaps, 0.9)}` +
  `  p99 ${percentile(sortedGaps, 0.99)}  max ${percentile(sortedGaps, 1)}`);
row('wait (ticks)',
  `median ${percentile(sortedWaits, 0.5)}  p90 ${percentile(sortedWaits, 0.9)}` +
  `  p99 ${percentile(sortedWaits, 0.99)}  max ${percentile(sortedWaits, 1)}`);
row('Match calls', matchCalls);
row('Cancel calls', cancelCalls);
row('calls per second', `${Math.round(calls / seconds)}  (${calls} calls in ${seconds.toFixed(3)} s)`);
