'use strict';

// Spreading one large queue over worker threads by score band. Worker k owns
// the pool for scores [k * BAND_WIDTH, (k + 1) * BAND_WIDTH) (the last one also
// everything above), so each pool is smaller and the bands search in parallel.
// The price is paid at the band edges: two players on either side of an edge
// never meet, however far their windows widen, so players near an edge have
// half the neighbours and wait longer (in a thin queue, notably so). The same
// players are first run through one pool, to show what the split costs.
// Remedies, each with its own cost: bands cut where few players are; or hand
// a player who has waited long near an edge to the neighbouring band, by
// Cancel in one worker and, only if that returns true, Match in the other, so
// it is never in two pools at once.
//
// Splitting by queue key (mode, region) instead has no edges, since those
// players never meet anyway; it only has to keep busy queues apart.

const { Worker, isMainThread, parentPort } = require('node:worker_threads');
const { Pairlot } = require('pairlot');
const { seededRandom } = require('./seeded-random.cjs');

const WORKERS = 4;
const BAND_WIDTH = 500;
const PLAYERS = 10_000;
const ARRIVALS_PER_TICK = 5;
const EXTRA_TICKS = 20;          // keep widening a while after the last arrival
const RANGE_START = 10;
const RANGE_STEP = 20;
const RANGE_MAX = 200;
const EDGE_ZONE = 25;            // "near an edge": this close to a band boundary
const SCORE_MEAN = 1000;
const SCORE_SD = 400;
const SEED = 2024;

const bandOf = (score) => Math.min(WORKERS - 1, Math.floor(score / BAND_WIDTH));

// Close to an edge between two bands, where half the nearby players are out of reach.
function nearEdge(score) {
  const band = bandOf(score);
  return (band > 0 && score - band * BAND_WIDTH < EDGE_ZONE) ||
    (band < WORKERS - 1 && (band + 1) * BAND_WIDTH - score < EDGE_ZONE);
}

// One band's queue: a pool plus its waiting players, widened once per tick.
// It sums up the waits and score gaps of the players it pairs, separately for
// those near a band edge.
class Band {
  constructor() {
    this.pool = new Pairlot();
    this.waiting = new Map();    // id -> { score, range, arrived }
    this.stats = { edge: newStats(), inner: newStats() };
  }

  // Widens everyone waiting, then lets the tick's arrivals join.
  tick(now, arrivals) {
    for (const [id, entry] of this.waiting) {
      entry.range = Math.min(RANGE_MAX, entry.range + RANGE_STEP);
      this.search(now, id, entry);
    }
    for (const [id, score] of arrivals) this.search(now, id, { score, range: RANGE_START, arrived: now });
  }

  search(now, id, entry) {
    const r = String(entry.range);
    const { peer } = this.pool.Match(id, String(entry.score), r, '-' + r, [], []);
    if (peer === '0') {
      this.waiting.set(id, entry);
      return;
    }
    const other = this.waiting.get(peer);
    this.waiting.delete(id);
    this.waiting.delete(peer);
    for (const player of [entry, other]) {
      const stats = nearEdge(player.score) ? this.stats.edge : this.stats.inner;
      stats.players++;
      stats.wait += now - player.arrived;
      stats.gap += Math.abs(entry.score - other.score);
    }
  }
}

function newStats() {
  return { players: 0, wait: 0, gap: 0 };
}

if (!isMainThread) {
  const band = new Band();
  parentPort.on('message', (message) => {
    if (message.arrivals) {
      band.tick(message.now, message.arrivals);
      parentPort.postMessage('done');
    } else {
      parentPort.postMessage({ stats: band.stats, waiting: band.waiting.size });
      parentPort.close();
    }
  });
  return;
}

const { normal } = seededRandom(SEED);
const scores = Array.from({ length: PLAYERS },
  () => Math.max(0, Math.round(normal(SCORE_MEAN, SCORE_SD))));
const ticks = Math.ceil(PLAYERS / ARRIVALS_PER_TICK) + EXTRA_TICKS;

// The arrivals of one tick, split by band: [[id, score], ...] per band.
function arrivalsAt(tick) {
  const byBand = Array.from({ length: WORKERS }, () => []);
  const end = Math.min(PLAYERS, (tick + 1) * ARRIVALS_PER_TICK);
  for (let i = tick * ARRIVALS_PER_TICK; i < end; i++) byBand[bandOf(scores[i])].push([String(i + 1), scores[i]]);
  return byBand;
}

function request(worker, message) {
  return new Promise((resolve) => {
    worker.once('message', resolve);
    worker.postMessage(message);
  });
}

function sum(parts) {
  const total = { players: 0, wait: 0, gap: 0 };
  for (const part of parts) for (const key of Object.keys(total)) total[key] += part[key];
  return total;
}

async function main() {
  const single = new Band();
  for (let tick = 0; tick < ticks; tick++) single.tick(tick, arrivalsAt(tick).flat());

  const workers = Array.from({ length: WORKERS }, () => new Worker(__filename));
  for (let tick = 0; tick < ticks; tick++) {
    const byBand = arrivalsAt(tick);
    await Promise.all(workers.map((w, k) => request(w, { now: tick, arrivals: byBand[k] })));
  }
  const bands = await Promise.all(workers.map((w) => request(w, { finish: true })));

  const mean = (stats, key) => (stats[key] / stats.players).toFixed(2).padStart(6);
  const row = (label, stats) => console.log(`${label.padEnd(28)}${String(stats.players).padStart(7)}` +
    `  mean wait ${mean(stats, 'wait')} ticks  mean score gap ${mean(stats, 'gap')}`);
  console.log(`${PLAYERS} players, ${ARRIVALS_PER_TICK} a tick, window ${RANGE_START} widening by ` +
    `${RANGE_STEP} to ${RANGE_MAX}; paired players:`);
  row('one pool, near an edge', single.stats.edge);
  row(`${WORKERS} bands, near an edge`, sum(bands.map((b) => b.stats.edge)));
  row('one pool, elsewhere', single.stats.inner);
  row(`${WORKERS} bands, elsewhere`, sum(bands.map((b) => b.stats.inner)));
  console.log(`left waiting: one pool ${single.waiting.size}, ` +
    `${WORKERS} bands ${bands.reduce((n, b) => n + b.waiting, 0)}`);
}

main();
