'use strict';

// The Queue's own costs: `npm run bench:queue` (options after `--`):
//   --sizes 1e3,1e4,1e5,1e6   pool sizes for join against a raw Match
//   --sweep 1e5               waiting participants for the sweep figures
// Every measure runs in its own process (this file with --join SIZE or
// --sweep SIZE, printing one JSON line). Prints the tables in Markdown.
//
// join: the core suite's steady workload (bench/workloads.js): the same calls
// on a raw pool and as Queue joins and leaves, round by round in turn, median
// ns per call of 7 rounds. The Queue takes the calls' decimal strings, and in
// a second Queue the same values as numbers. The mutual Queue (powers of two)
// is filled with participants whose window is that of the newcomers, since a
// window of -1 would put them in no pool.
//
// sweep: n waiting participants who paired nobody at their join search again
// with a window of SWEEP_RANGE; once in one synchronous sweep(), once in a
// timed sweep, while perf_hooks.monitorEventLoopDelay samples every ms.

const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Pairlot, Queue } = require('..');
const { workloads, fillFor, MATCH } = require('./workloads');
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

function runQueue(queue, calls, begin, end) {
  for (let i = begin; i < end; i++) {
    const c = calls[i];
    if (typeof c === 'object') queue.join(c);
    else queue.leave(c);
  }
}

// A pool-like face on a queue, for workloads.js to fill it.
const filler = (queue) => ({
  Match: (id, score, range, lowerLimit, tags, blockedTags) => queue.join({ id, score, range, lowerLimit, tags, blockedTags }),
});

function measureJoin(size) {
  const workload = workloads.steady(size, CALLS_PER_ROUND * (ROUNDS + 1), SEED);
  const window = (waitedMs, p) => p;
  const raw = new Pairlot();
  fillFor(raw, size, workload, SEED);
  const strings = new Queue({ window, sweepIntervalMs: 0 });
  fillFor(filler(strings), size, workload, SEED);
  const numbers = new Queue({ window, sweepIntervalMs: 0 });
  fillFor(filler(numbers), size, workload, SEED);
  const mutual = new Queue({ window, sweepIntervalMs: 0, mutual: true });
  const { random } = seededRandom(SEED);
  // Ids above the workload's, so that its newcomers never meet a filler's id.
  for (let id = 2 ** 40; mutual.size < size; id++) {
    mutual.join({ id, score: Math.floor(random() * size * SPACING), range: JOIN_RANGE, tags: ['eu', 'solo'] });
  }
  const impls = [
    ['raw', (b, e) => runRaw(raw, workload.calls, b, e)],
    ['strings', ((calls) => (b, e) => runQueue(strings, calls, b, e))(asQueueCalls(workload.calls, false))],
    ['numbers', ((calls) => (b, e) => runQueue(numbers, calls, b, e))(asQueueCalls(workload.calls, true))],
    ['mutual', ((calls) => (b, e) => runQueue(mutual, calls, b, e))(asQueueCalls(workload.calls, true))],
  ];
  const times = Object.fromEntries(impls.map(([name]) => [name, []]));
  for (let round = 0; round <= ROUNDS; round++) {
    const begin = round * CALLS_PER_ROUND;
    for (const [name, runCalls] of impls) {
      const start = process.hrtime.bigint();
      runCalls(begin, begin + CALLS_PER_ROUND);
      if (round > 0) times[name].push(Number(process.hrtime.bigint() - start) / CALLS_PER_ROUND);
    }
  }
  if (strings.size !== numbers.size) throw new Error('the queues of strings and of numbers differ');
  const ns = Object.fromEntries(Object.entries(times).map(([name, t]) => [name, median(t)]));
  return { size, ns, waiting: { queue: strings.size, mutual: mutual.size } };
}

// One sweep of n waiting, synchronous or timed; the event-loop delay from the
// sweep's first search to its end.
async function measureSweep(size, mutual, timed) {
  let clock = 0;
  let started = null;
  const delay = monitorEventLoopDelay({ resolution: 1 });
  const queue = new Queue({
    window: (waitedMs) => {
      if (waitedMs === 0) return { range: -1 };
      if (started === null) {
        started = performance.now();
        delay.enable();
      }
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
  // the kind of work a server has waiting while the sweep runs.
  const ticker = setInterval(() => {}, 1);
  const pairs = timed ? (await once(queue, 'sweep'))[0] : queue.sweep();
  const ms = performance.now() - started;
  queue.close();
  await new Promise((resolve) => setTimeout(resolve, 2)); // the monitor's sample of the last turn
  delay.disable();
  clearInterval(ticker);
  return {
    ms,
    perSecond: size / (ms / 1000),
    pairs,
    delayMs: { p50: delay.percentile(50) / 1e6, p99: delay.percentile(99) / 1e6, max: delay.max / 1e6 },
  };
}

function child(args) {
  return JSON.parse(execFileSync(process.execPath, [__filename, ...args],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 20 }));
}

const fmt = (v, digits = 0) => v.toFixed(digits);

function main() {
  const sizes = option('sizes', '1e3,1e4,1e5,1e6').split(',').map(Number);
  const sweepSize = Number(option('sweep', '1e5'));
  console.log('| waiting | raw Match ns | join ns (strings) | join ns (numbers) | strings / raw | numbers / raw | mutual join ns | mutual / raw |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const size of sizes) {
    const { ns } = child(['--join', String(size)]);
    console.log(`| ${size.toExponential(0)} | ${fmt(ns.raw)} | ${fmt(ns.strings)} | ${fmt(ns.numbers)} | ` +
      `${fmt(ns.strings / ns.raw, 2)} | ${fmt(ns.numbers / ns.raw, 2)} | ${fmt(ns.mutual)} | ${fmt(ns.mutual / ns.raw, 2)} |`);
  }
  console.log('');
  console.log(`Sweep of ${sweepSize.toExponential(0)} waiting:`);
  console.log('');
  console.log('| queue | sweep | ms | waiting per s | pairs | loop delay p50 ms | p99 ms | max ms |');
  console.log('|---|---|---:|---:|---:|---:|---:|---:|');
  for (const mutual of [false, true]) {
    for (const timed of [false, true]) {
      const r = child(['--sweep', String(sweepSize), ...(mutual ? ['--mutual'] : []), ...(timed ? ['--timed'] : [])]);
      console.log(`| ${mutual ? 'mutual' : 'searcher window'} | ${timed ? 'timed' : 'sweep()'} | ${fmt(r.ms, 1)} | ` +
        `${fmt(r.perSecond)} | ${r.pairs} | ${fmt(r.delayMs.p50, 2)} | ${fmt(r.delayMs.p99, 2)} | ${fmt(r.delayMs.max, 2)} |`);
    }
  }
}

if (process.argv.includes('--join')) {
  console.log(JSON.stringify(measureJoin(Number(option('join')))));
} else if (process.argv.includes('--sweep')) {
  measureSweep(Number(option('sweep')), process.argv.includes('--mutual'), process.argv.includes('--timed'))
    .then((result) => console.log(JSON.stringify(result)));
} else {
  main();
}
