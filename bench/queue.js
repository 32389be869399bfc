'use strict';

// The Queue's own costs: `npm run bench:queue` (options after `--`):
//   --sizes 1e3,1e4,1e5,1e6   pool sizes for join against a raw Match
//   --sweep-size 1e5          waiting participants for the sweep figures
// Every measure runs in its own process (this file with --join SIZE or
// --sweep SIZE, printing one JSON line). Prints the tables in Markdown.
//
// join: the core suite's steady workload (bench/workloads.js): the same calls
// on a raw pool, on a pool with the least bookkeeping a lobby writes by hand,
// and as Queue joins and leaves, round by round in turn, median ns per call
// of 7 rounds. The Queue takes the calls' decimal strings, and in a second
// Queue the same values as numbers. The mutual Queue (powers of two) runs in
// a process of its own, filled with participants whose window is that of the
// newcomers, since a window of -1 would put them in no pool.
//
// sweep: n waiting participants who paired nobody at their join search again
// with a window of SWEEP_RANGE, then once more at it; by sweep() or by timed
// sweeps, while perf_hooks.monitorEventLoopDelay samples every ms.

const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Pairlot, Queue } = require('..');
const { makeWorkload, fillFor, MATCH } = require('./workloads');
const { seededRandom } = require('../examples/seeded-random.cjs');

const SEED = 20261220;
const ROUNDS = 7;                // timed, after one untimed warm-up round
const CALLS_PER_ROUND = 40000;
const SPACING = 1000;            // mean score gap in a full pool, as in workloads.js
const SWEEP_RANGE = 300;
const JOIN_RANGE = 300;          // the mutual Queue's fill window

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The workload's calls as a Queue sees them: participants that carry their
// window, so that window() hands it back, or ids to leave.
function asQueueCalls(calls, toNumber) {
  const value = toNumber ? Number : String;
  return calls.args.map((a, i) => (calls.kinds[i] === MATCH
    ? { id: value(a[0]), score: value(a[1]), range: value(a[2]), lowerLimit: value(a[3]), tags: a[4], blockedTags: a[5] }
    : value(a[0])));
}

function runRaw(pool, calls, begin, end) {
  const { kinds, args } = calls;
  for (let i = begin; i < end; i++) {
    const a = args[i];
    if (kinds[i] === MATCH) pool.Match(a[0], a[1], a[2], a[3], a[4], a[5]);
    else pool.Cancel(a[0]);
  }
}

const joinsAndLeaves = (queue, calls) => (begin, end) => {
  for (let i = begin; i < end; i++) {
    const c = calls[i];
    if (typeof c === 'object') queue.join(c);
    else queue.leave(c);
  }
};

// The least bookkeeping a lobby keeps by hand over a pool: who waits, since
// when, and the partner's object on a pairing.
function runByHand(pool, waiting, calls, begin, end) {
  for (let i = begin; i < end; i++) {
    const c = calls[i];
    if (typeof c !== 'object') {
      if (waiting.delete(c)) pool.Cancel(c);
      continue;
    }
    const { peer } = pool.Match(c.id, c.score, c.range, c.lowerLimit, c.tags, c.blockedTags);
    if (peer === '0') waiting.set(c.id, { participant: c, since: performance.now() });
    else waiting.delete(peer);
  }
}

// A pool-like face on a queue, for workloads.js to fill it.
const filler = (queue) => ({
  Match: (id, score, range, lowerLimit, tags, blockedTags) => queue.join({ id, score, range, lowerLimit, tags, blockedTags }),
});

// The queues a join measure runs beside the raw pool: the plain Queue with
// the calls' strings and with numbers, or, in a process of its own so that
// its pools crowd nobody else's cache, the mutual Queue.
const JOIN_SETS = {
  plain: ['byHand', 'strings', 'numbers'],
  mutual: ['mutual'],
};

function measureJoin(size, set) {
  const workload = makeWorkload('steady', size, CALLS_PER_ROUND * (ROUNDS + 1), SEED);
  const window = (waitedMs, p) => p;
  const raw = new Pairlot();
  fillFor(raw, size, workload, SEED);
  const makers = {
    byHand: () => {
      const pool = new Pairlot();
      const waiting = new Map();
      fillFor({
        Match: (id, ...rest) => {
          waiting.set(id, { participant: null, since: performance.now() });
          return pool.Match(id, ...rest);
        },
      }, size, workload, SEED);
      const calls = asQueueCalls(workload.calls, false);
      return [waiting, (b, e) => runByHand(pool, waiting, calls, b, e)];
    },
    strings: () => {
      const queue = new Queue({ window, sweepIntervalMs: 0 });
      fillFor(filler(queue), size, workload, SEED);
      return [queue, joinsAndLeaves(queue, asQueueCalls(workload.calls, false))];
    },
    numbers: () => {
      const queue = new Queue({ window, sweepIntervalMs: 0 });
      fillFor(filler(queue), size, workload, SEED);
      return [queue, joinsAndLeaves(queue, asQueueCalls(workload.calls, true))];
    },
    mutual: () => {
      const queue = new Queue({ window, sweepIntervalMs: 0, mutual: true });
      const { random } = seededRandom(SEED);
      // Ids above the workload's, so that its newcomers never meet a filler's id.
      for (let id = 2 ** 40; queue.size < size; id++) {
        queue.join({ id, score: Math.floor(random() * size * SPACING), range: JOIN_RANGE, tags: ['eu', 'solo'] });
      }
      return [queue, joinsAndLeaves(queue, asQueueCalls(workload.calls, true))];
    },
  };
  const impls = [['raw', (b, e) => runRaw(raw, workload.calls, b, e)]];
  const queues = {};
  for (const name of JOIN_SETS[set]) {
    const [queue, runCalls] = makers[name]();
    queues[name] = queue;
    impls.push([name, runCalls]);
  }
  const times = Object.fromEntries(impls.map(([name]) => [name, []]));
  for (let round = 0; round <= ROUNDS; round++) {
    const begin = round * CALLS_PER_ROUND;
    for (const [name, runCalls] of impls) {
      const start = process.hrtime.bigint();
      runCalls(begin, begin + CALLS_PER_ROUND);
      if (round > 0) times[name].push(Number(process.hrtime.bigint() - start) / CALLS_PER_ROUND);
    }
  }
  const ns = Object.fromEntries(Object.entries(times).map(([name, t]) => [name, median(t)]));
  const waiting = Object.fromEntries(Object.entries(queues).map(([name, queue]) => [name, queue.size]));
  return { size, ns, waiting };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The measure of one sweep: its time from the first search, and the
// event-loop delay meanwhile.
class SweepMeasure {
  constructor(waiting) {
    this.waiting = waiting;
    this.delay = monitorEventLoopDelay({ resolution: 1 });
    this.started = null;
  }

  begin() {
    if (this.started !== null) return;
    this.started = performance.now();
    this.delay.enable();
  }

  end(pairs) {
    this.ms = performance.now() - this.started;
    this.pairs = pairs;
  }

  report() {
    this.delay.disable();
    const { waiting, ms, pairs, delay } = this;
    const delayMs = { p50: delay.percentile(50) / 1e6, p99: delay.percentile(99) / 1e6, max: delay.max / 1e6 };
    return { waiting, ms, perSecond: waiting / (ms / 1000), pairs, delayMs };
  }
}

// Two sweeps of n waiting, synchronous or timed: the first widens everyone
// from a window of -1 to SWEEP_RANGE, the second searches again at it.
async function measureSweeps(size, mutual, timed) {
  let clock = 0;
  let measure = null;
  const queue = new Queue({
    window: (waitedMs) => {
      if (waitedMs === 0) return { range: -1 };
      measure.begin();
      return { range: SWEEP_RANGE };
    },
    sweepIntervalMs: timed ? 1 : 0,
    mutual,
    now: () => clock,
  });
  const { random } = seededRandom(SEED);
  for (let id = 1; id <= size; id++) queue.join({ id, score: Math.floor(random() * size * SPACING), tags: ['eu'] });
  clock = 1;
  // The queue's timer keeps no process alive; this one does, and it is also
  // the kind of work a server has waiting while a sweep runs.
  const ticker = setInterval(() => {}, 1);
  const measures = [];
  for (let sweep = 0; sweep < 2; sweep++) {
    measure = new SweepMeasure(queue.size);
    measures.push(measure);
    if (timed) {
      measure.end((await once(queue, 'sweep'))[0]);
    } else {
      measure.delay.enable();
      await sleep(5);
      measure.begin();
      measure.end(queue.sweep());
      await sleep(2); // the monitor's sample of the blocked turn
    }
    measure.delay.disable();
  }
  queue.close();
  clearInterval(ticker);
  return measures.map((m) => m.report());
}

function child(args) {
  return JSON.parse(execFileSync(process.execPath, [__filename, ...args],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 20 }));
}

const fmt = (v, digits = 0) => v.toFixed(digits);

function main() {
  const sizes = option('sizes', '1e3,1e4,1e5,1e6').split(',').map(Number);
  const sweepSize = Number(option('sweep-size', '1e5'));
  console.log('| waiting | raw Match ns | by hand ns | join ns (strings) | join ns (numbers) | ' +
    'by hand / raw | strings / raw | numbers / raw | mutual join ns | mutual / raw beside it |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const size of sizes) {
    const { ns } = child(['--join', String(size), '--set', 'plain']);
    const mutual = child(['--join', String(size), '--set', 'mutual']).ns;
    console.log(`| ${size.toExponential(0)} | ${fmt(ns.raw)} | ${fmt(ns.byHand)} | ${fmt(ns.strings)} | ${fmt(ns.numbers)} | ` +
      `${fmt(ns.byHand / ns.raw, 2)} | ${fmt(ns.strings / ns.raw, 2)} | ${fmt(ns.numbers / ns.raw, 2)} | ` +
      `${fmt(mutual.mutual)} | ${fmt(mutual.mutual / mutual.raw, 2)} |`);
  }
  console.log('');
  console.log(`Sweep of ${sweepSize.toExponential(0)} waiting:`);
  console.log('');
  console.log('| queue | sweep | pass | waiting | ms | waiting per s | pairs | loop delay p50 ms | p99 ms | max ms |');
  console.log('|---|---|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const mutual of [false, true]) {
    for (const timed of [false, true]) {
      const passes = child(['--sweep', String(sweepSize), ...(mutual ? ['--mutual'] : []), ...(timed ? ['--timed'] : [])]);
      passes.forEach((r, i) => {
        console.log(`| ${mutual ? 'mutual' : 'searcher window'} | ${timed ? 'timed' : 'sweep()'} | ` +
          `${i === 0 ? 'widening' : 'again'} | ${r.waiting} | ${fmt(r.ms, 1)} | ${fmt(r.perSecond)} | ${r.pairs} | ` +
          `${fmt(r.delayMs.p50, 2)} | ${fmt(r.delayMs.p99, 2)} | ${fmt(r.delayMs.max, 2)} |`);
      });
    }
  }
}

if (process.argv.includes('--join')) {
  console.log(JSON.stringify(measureJoin(Number(option('join')), option('set'))));
} else if (process.argv.includes('--sweep')) {
  measureSweeps(Number(option('sweep')), process.argv.includes('--mutual'), process.argv.includes('--timed'))
    .then((result) => console.log(JSON.stringify(result)));
} else {
  main();
}
