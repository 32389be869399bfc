'use strict';

// The benchmark's calls, generated ahead of time and identical for every
// implementation. A pool is first filled with n waiting participants (their
// calls are made on the fly and not timed), then runs rounds of timed calls.
// Each workload runs with consecutive ids (1, 2, 3, ...) or, under its name
// with "-random", with the same ids scrambled over all of u64, as ids from a
// database or a hash are: consecutive ids touch neighbouring slots of a
// hash table, scrambled ones do not.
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

const U64_MASK = (1n << 64n) - 1n;

// A fixed permutation of u64 (the SplitMix64 finalizer): k > 0 gives a
// nonzero id spread over all 64 bits.
function scrambled(k) {
  let z = (BigInt(k) * 0x9e3779b97f4a7c15n) & U64_MASK;
  z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & U64_MASK;
  z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & U64_MASK;
  return String(z ^ (z >> 31n));
}

// The id text of participant k, and back.
class Ids {
  constructor(random) {
    this.random = random;
    this.numbers = new Map();
  }

  text(k) {
    if (!this.random) return String(k);
    const text = scrambled(k);
    this.numbers.set(text, k);
    return text;
  }

  number(text) {
    return this.random ? this.numbers.get(text) : Number(text);
  }
}

// A flat list of calls: kinds[i] says which method, args[i] its arguments.
class Calls {
  constructor(ids) {
    this.ids = ids;
    this.kinds = [];
    this.args = [];
  }

  match(id, score, range, lowerLimit, tags, blockedTags) {
    this.kinds.push(MATCH);
    this.args.push([this.ids.text(id), String(score), String(range), String(lowerLimit), tags, blockedTags]);
  }

  cancel(id) {
    this.kinds.push(CANCEL);
    this.args.push([this.ids.text(id)]);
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

// Every workload fills the pool the same way: participants 1..n at random
// scores, each with range -1 so that nobody pairs. ids.text(k) gives the id
// of participant k, refusalOf(k) the tags it refuses. Returns the scores by
// participant.
function fill(pool, n, ids, tagsOf, refusalOf, seed) {
  const random = mulberry32(seed);
  const scores = new Float64Array(n + 1);
  for (let id = 1; id <= n; id++) {
    scores[id] = Math.floor(random() * n * SPACING);
    pool.Match(ids.text(id), String(scores[id]), '-1', '0', tagsOf(id), refusalOf(id));
  }
  return scores;
}

const noRefusal = () => NO_TAGS;

const ownTags = (id) => OWN_TAGS[id % OWN_TAGS.length];
const crowdTags = (id) => CROWD_TAGS[id % CROWD_TAGS.length];

// Steady ranked queue: nine calls in ten a newcomer, one in ten a cancel of
// a waiting participant; the newcomers' window is steered so that the pool
// stays near n, which makes about 44% of them pair.
function steady(n, count, seed, ids, tagsOf = ownTags) {
  const calls = new Calls(ids);
  const oracle = new Pairlot();
  const waiting = new WaitingSet(n + count + 1);
  const random = mulberry32(seed + 1);
  fill(oracle, n, ids, tagsOf, noRefusal, seed);
  for (let id = 1; id <= n; id++) waiting.add(id);
  let width = 0.3;
  let nextId = n + 1;
  for (let i = 0; i < count; i++) {
    if (random() < 0.1 && waiting.size > 0) {
      const id = waiting.pick(random);
      calls.cancel(id);
      oracle.Cancel(ids.text(id));
      waiting.remove(id);
    } else {
      const id = nextId++;
      const score = Math.floor(random() * n * SPACING);
      const range = Math.round(width * SPACING);
      const tags = tagsOf(id);
      const refused = random() < 0.2 ? REFUSALS[Math.floor(random() * REFUSALS.length)] : NO_TAGS;
      calls.match(id, score, range, -range, tags, refused);
      const { peer } = oracle.Match(ids.text(id), String(score), String(range), String(-range), tags, refused);
      if (peer === '0') waiting.add(id); else waiting.remove(ids.number(peer));
    }
    width = waiting.size > n ? Math.min(width * 1.01, 50) : width / 1.01;
  }
  return { ids, fillTags: tagsOf, calls, cleanup: null };
}

// Distinct: steady, with each participant also carrying a tag that nobody
// else has (as a tag per player that prevents rematches would be), so that
// a pool's tags are almost all distinct.
const distinctTags = (id) => [...ownTags(id), `vs-${id}`];
const distinct = (n, count, seed, ids) => steady(n, count, seed, ids, distinctTags);

// Crowded: every waiting participant refuses the newcomer's tag and the
// newcomer refuses theirs, so each call examines 100 candidates on each side
// and then waits. The newcomers are withdrawn after each round, untimed.
function crowded(n, count, seed, ids) {
  const calls = new Calls(ids);
  const cleanup = new Calls(ids);
  const random = mulberry32(seed + 1);
  const wide = n * SPACING;
  for (let i = 0; i < count; i++) {
    const id = n + 1 + i;
    calls.match(id, Math.floor(random() * wide), wide, -wide, crowdTags(id), CROWD_REFUSAL);
    cleanup.cancel(id);
  }
  return { ids, fillTags: crowdTags, fillRefusal: CROWD_REFUSAL, calls, cleanup };
}

// Widening window: while more than n wait, a random waiting participant asks
// again at its score with twice its last window; otherwise a newcomer joins
// with a window of 0.
function widening(n, count, seed, ids) {
  const calls = new Calls(ids);
  const oracle = new Pairlot();
  const waiting = new WaitingSet(n + count + 1);
  const random = mulberry32(seed + 1);
  const scores = fill(oracle, n, ids, ownTags, noRefusal, seed);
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
    const { peer } = oracle.Match(ids.text(id), String(allScores[id]), String(range), String(-range), tags, NO_TAGS);
    if (peer === '0') {
      if (range === 0) waiting.add(id);
    } else {
      waiting.remove(id);
      waiting.remove(ids.number(peer));
    }
  }
  return { ids, fillTags: ownTags, calls, cleanup: null };
}

const generators = { steady, distinct, crowded, widening };

// The workload called name ("steady", "steady-random", ...): n waiting,
// count timed calls.
function makeWorkload(name, n, count, seed) {
  const base = name.replace(/-random$/, '');
  if (!generators[base]) throw new Error(`no workload ${name}`);
  return generators[base](n, count, seed, new Ids(base !== name));
}

// Fills pool for a workload made by makeWorkload.
function fillFor(pool, n, workload, seed) {
  const refusal = workload.fillRefusal ?? NO_TAGS;
  fill(pool, n, workload.ids, workload.fillTags, () => refusal, seed);
}

module.exports = {
  makeWorkload,
  fill,
  fillFor,
  run,
  Ids,
  scrambled,
  MATCH,
  CANCEL,
};
