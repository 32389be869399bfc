'use strict';

// The benchmark's calls, generated ahead of time and identical for every
// implementation. A pool is first filled with n waiting participants (their
// calls are made on the fly and not timed), then runs rounds of timed calls.
// Where a workload needs to know who is waiting, the calls are worked out on
// a pairlot pool while they are generated; the benchmark then checks that
// pairlot and the JS pool give the same result for every call.

const { Pairlot } = require('..');
const { seededRandom } = require('../examples/seeded-random.cjs');

const SPACING = 1000; // mean score gap between neighbours in a full pool
const REGIONS = ['eu', 'na', 'sa', 'as', 'oc'];
const MODES = ['solo', 'duo'];
const OWN_TAGS = REGIONS.flatMap((r) => MODES.map((m) => [r, m]));
const NO_TAGS = [];
const REFUSALS = REGIONS.map((r) => [r]);
const CROWD_TAGS = REGIONS.map((r) => ['crowd', r]);
const CROWD_REFUSAL = ['crowd'];

// Uniform draws in [0, 1) from a seed, the same sequence on every run.
const mulberry32 = (seed) => seededRandom(seed).random;

const MATCH = 0;
const CANCEL = 1;

// A flat list of calls: kinds[i] says which method, args[i] its arguments.
class Calls {
  constructor() {
    this.kinds = [];
    this.args = [];
  }

  match(id, score, range, lowerLimit, tags, blockedTags) {
    this.kinds.push(MATCH);
    this.args.push([String(id), String(score), String(range), String(lowerLimit), tags, blockedTags]);
  }

  cancel(id) {
    this.kinds.push(CANCEL);
    this.args.push([String(id)]);
  }
}

// Runs calls on pool from index begin to end, storing every result in out.
function run(pool, calls, begin, end, out) {
  const { kinds, args } = calls;
  for (let i = begin; i < end; i++) {
    const a = args[i];
    out[i - begin] = kinds[i] === MATCH
      ? pool.Match(a[0], a[1], a[2], a[3], a[4], a[5])
      : pool.Cancel(a[0]);
  }
}

// The ids that are waiting, with constant-time add, remove and random pick.
class WaitingSet {
  constructor(capacity) {
    this.ids = new Float64Array(capacity);
    this.where = new Int32Array(capacity + 1).fill(-1);
    this.size = 0;
  }

  add(id) {
    this.where[id] = this.size;
    this.ids[this.size++] = id;
  }

  remove(id) {
    const at = this.where[id];
    if (at < 0) return;
    const last = this.ids[--this.size];
    this.ids[at] = last;
    this.where[last] = at;
    this.where[id] = -1;
  }

  pick(random) {
    return this.ids[Math.floor(random() * this.size)];
  }
}

// Every workload fills the pool the same way: ids 1..n at random scores, each
// with range -1 so that nobody pairs. Returns the scores by id.
function fill(pool, n, tagsOf, refusal, seed) {
  const random = mulberry32(seed);
  const scores = new Float64Array(n + 1);
  for (let id = 1; id <= n; id++) {
    scores[id] = Math.floor(random() * n * SPACING);
    pool.Match(String(id), String(scores[id]), '-1', '0', tagsOf(id), refusal);
  }
  return scores;
}

const ownTags = (id) => OWN_TAGS[id % OWN_TAGS.length];
const crowdTags = (id) => CROWD_TAGS[id % CROWD_TAGS.length];

// Steady ranked queue: nine calls in ten a newcomer, one in ten a cancel of
// a waiting participant; the newcomers' window is steered so that the pool
// stays near n, which makes about 44% of them pair.
function steady(n, count, seed) {
  const calls = new Calls();
  const oracle = new Pairlot();
  const waiting = new WaitingSet(n + count + 1);
  const random = mulberry32(seed + 1);
  fill(oracle, n, ownTags, NO_TAGS, seed);
  for (let id = 1; id <= n; id++) waiting.add(id);
  let width = 0.3;
  let nextId = n + 1;
  for (let i = 0; i < count; i++) {
    if (random() < 0.1 && waiting.size > 0) {
      const id = waiting.pick(random);
      calls.cancel(id);
      oracle.Cancel(String(id));
      waiting.remove(id);
    } else {
      const id = nextId++;
      const score = Math.floor(random() * n * SPACING);
      const range = Math.round(width * SPACING);
      const tags = ownTags(id);
      const refused = random() < 0.2 ? REFUSALS[Math.floor(random() * REFUSALS.length)] : NO_TAGS;
      calls.match(id, score, range, -range, tags, refused);
      const { peer } = oracle.Match(String(id), String(score), String(range), String(-range), tags, refused);
      if (peer === '0') waiting.add(id); else waiting.remove(Number(peer));
    }
    width = waiting.size > n ? Math.min(width * 1.01, 50) : width / 1.01;
  }
  return { fillTags: ownTags, calls, cleanup: null };
}

// Crowded: every waiting participant refuses the newcomer's tag and the
// newcomer refuses theirs, so each call examines 100 candidates on each side
// and then waits. The newcomers are withdrawn after each round, untimed.
function crowded(n, count, seed) {
  const calls = new Calls();
  const cleanup = new Calls();
  const random = mulberry32(seed + 1);
  const wide = n * SPACING;
  for (let i = 0; i < count; i++) {
    const id = n + 1 + i;
    calls.match(id, Math.floor(random() * wide), wide, -wide, crowdTags(id), CROWD_REFUSAL);
    cleanup.cancel(id);
  }
  return { fillTags: crowdTags, fillRefusal: CROWD_REFUSAL, calls, cleanup };
}

// Widening window: while more than n wait, a random waiting participant asks
// again at its score with twice its last window; otherwise a newcomer joins
// with a window of 0.
function widening(n, count, seed) {
  const calls = new Calls();
  const oracle = new Pairlot();
  const waiting = new WaitingSet(n + count + 1);
  const random = mulberry32(seed + 1);
  const scores = fill(oracle, n, ownTags, NO_TAGS, seed);
  const allScores = new Float64Array(n + count + 1);
  allScores.set(scores);
  const windows = new Float64Array(n + count + 1).fill(SPACING / 16);
  for (let id = 1; id <= n; id++) waiting.add(id);
  let nextId = n + 1;
  for (let i = 0; i < count; i++) {
    let id;
    let range;
    if (waiting.size > n) {
      id = waiting.pick(random);
      windows[id] *= 2;
      range = Math.round(windows[id]);
    } else {
      id = nextId++;
      allScores[id] = Math.floor(random() * n * SPACING);
      range = 0;
    }
    const tags = ownTags(id);
    calls.match(id, allScores[id], range, -range, tags, NO_TAGS);
    const { peer } = oracle.Match(String(id), String(allScores[id]), String(range), String(-range), tags, NO_TAGS);
    if (peer === '0') {
      if (range === 0) waiting.add(id);
    } else {
      waiting.remove(id);
      waiting.remove(Number(peer));
    }
  }
  return { fillTags: ownTags, calls, cleanup: null };
}

// Fills pool for a workload made by one of the generators above.
function fillFor(pool, n, workload, seed) {
  fill(pool, n, workload.fillTags, workload.fillRefusal ?? NO_TAGS, seed);
}

module.exports = {
  workloads: { steady, crowded, widening },
  fillFor,
  run,
  ownTags,
  MATCH,
  CANCEL,
};
