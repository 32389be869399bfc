'use strict';

// The Queue's own costs: `npm run bench:queue` (options after `--`):
//   --sizes 1e3,1e4,1e5,1e6   pool sizes for join against a raw Match
//   --sweep-size 1e5          waiting participants for the sweep figures
//   --baseline f329a6e        the commit whose lib/ holds "today's" Queue
//   --no-sweep                the join figures alone
// Every measure runs in its own process (this file with --join SIZE or
// --sweep SIZE, printing one JSON line). Prints the tables in Markdown.
//
// join: a steady workload made for the queue: n waiting, then nine calls in
// ten a newcomer at a random score whose window widens while more than n
// wait and narrows otherwise, one in ten the leave of a random waiting
// participant, as the core suite's steady workload (bench/workloads.js) but
// steered by a queue of the kind measured, so that a mutual queue too stays
// near n. The same calls run on a raw pool, on a pool with the least
// bookkeeping a lobby writes by hand, and as Queue joins and leaves, with
// the calls' decimal strings and with the same values as numbers; the
// mutual Queue runs the calls made for it. All in one process, round by
// round in turn, median ns per call of 21 rounds; a ratio beside the
// mutual Queue is the median of the rounds' own ratios, which a burst of
// other work on the machine moves less. The same calls also run on the
// baseline's Queue ("today"), as joins with ids that are not decimal
// ("named"), and with a ready check in which both accept as soon as a
// join returns the partner ("ready"); each is given against today's join
// as the median of the rounds' ratios. The n waiting at the start
// refuse each other by a tag of their own, so that they can join with the
// widest window a newcomer gets, which in a mutual queue refuses no
// newcomer.
//
// recording: the same calls on this Queue recording its traffic to a stream
// that takes every chunk at once, against it unrecorded, plain or with a
// ready check; the ratio is again the median of the rounds' ratios.
//
// sweep: n waiting participants who paired nobody at their join search again
// with a window of SWEEP_RANGE, then once more at it; by sweep() or by timed
// sweeps, while perf_hooks.monitorEventLoopDelay samples every ms; with and
// without mutual windows, each in a process of its own.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Writable } = require('node:stream');
const { Pairlot, Queue } = require('..');
const { seededRandom } = require('../examples/seeded-random.cjs');

const SEED = 20261220;
const ROUNDS = 21;               // timed, after one untimed warm-up round
const CALLS_PER_ROUND = 15000;
const SPACING = 1000;            // mean score gap in a full pool, as in workloads.js
const SWEEP_RANGE = 300;
const MAX_WIDTH = 50;            // a newcomer's window is at most this many SPACINGs
const FILL_RANGE = String(MAX_WIDTH * SPACING);
const FILLER_TAGS = [['eu', 'filler'], ['na', 'filler'], ['asia', 'filler']];
const FILLER_REFUSAL = ['filler'];
const NEWCOMER_TAGS = [['eu', 'ranked'], ['na', 'ranked'], ['asia', 'casual'], ['eu', 'casual']];
const REFUSALS = [['eu'], ['na'], ['asia']];
const LEAVE_SHARE = 0.1;
const REFUSAL_SHARE = 0.2;
// Goals, mutual against plain: join cost at most, timed sweep throughput at least.
const MUTUAL_JOIN_GOAL = 1.15;
// Goal of a join with string ids, and with a ready check, against the baseline's join.
const JOIN_GOAL = 1.15;
const BASELINE = 'f329a6e';
// Goal of a join that records its traffic (`record`) against one that does not.
const RECORD_GOAL = 1.1;
const FILL_TURN = 10000;         // joins of a recorded queue's fill between two turns of the event loop
const ACCEPT_MS = 10_000;
const MUTUAL_SWEEP_GOAL = 0.8;
const DELAY_P99_GOAL_MS = 10;
const SWEEP_RUNS = 3;            // each sweep measure, in turn with the others; the median run counts

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The n waiting at the start: participants who carry their window, so that
// window() hands it back.
function fillers(size) {
  const { random } = seededRandom(SEED);
  return Array.from({ length: size }, (_, i) => ({
    id: String(i + 1), score: String(Math.floor(random() * size * SPACING)), range: FILL_RANGE,
    lowerLimit: `-${FILL_RANGE}`, tags: FILLER_TAGS[i % FILLER_TAGS.length], blockedTags: FILLER_REFUSAL,
  }));
}

// Calls that hold a queue of the kind given near size waiting: participants
// to join, or ids to leave. Made by running them on such a queue.
function steadyCalls(size, count, mutual, Class = Queue) {
  const { random } = seededRandom(SEED + 1);
  const queue = new Class({ window: (waitedMs, p) => p, sweepIntervalMs: 0, mutual });
  const waiting = [];                 // ids, in no order
  const at = new Map();               // id -> index in waiting
  const add = (id) => at.set(id, waiting.push(id) - 1);
  const remove = (id) => {
    const last = waiting.pop();
    if (last !== id) {
      waiting[at.get(id)] = last;
      at.set(last, at.get(id));
    }
    at.delete(id);
  };
  for (const p of fillers(size)) {
    queue.join(p);
    add(p.id);
  }
  const calls = [];
  let width = 0.3;
  for (let i = 0; i < count; i++) {
    if (random() < LEAVE_SHARE && waiting.length > 0) {
      const id = waiting[Math.floor(random() * waiting.length)];
      queue.leave(id);
      remove(id);
      calls.push(id);
    } else {
      const range = Math.round(width * SPACING);
      const p = {
        id: String(size + 1 + i), score: String(Math.floor(random() * size * SPACING)),
        range: String(range), lowerLimit: String(-range), tags: NEWCOMER_TAGS[i % NEWCOMER_TAGS.length],
        blockedTags: random() < REFUSAL_SHARE ? REFUSALS[Math.floor(random() * REFUSALS.length)] : [],
      };
      const partner = queue.join(p);
      if (partner === null) add(p.id);
      else remove(partner.id);
      calls.push(p);
    }
    width = queue.size > size ? Math.min(width * 1.01, MAX_WIDTH) : width / 1.01;
  }
  return calls;
}

// The calls with their values as numbers.
const asNumbers = (calls) => calls.map((c) => (typeof c === 'object'
  ? { ...c, id: Number(c.id), score: Number(c.score), range: Number(c.range), lowerLimit: Number(c.lowerLimit) }
  : Number(c)));

function runRaw(pool, calls, begin, end) {
  for (let i = begin; i < end; i++) {
    const c = calls[i];
    if (typeof c === 'object') pool.Match(c.id, c.score, c.range, c.lowerLimit, c.tags, c.blockedTags);
    else pool.Cancel(c);
  }
}

const joinsAndLeaves = (queue, calls) => (begin, end) => {
  for (let i = begin; i < end; i++) {
    const c = calls[i];
    if (typeof c === 'object') queue.join(c);
    else queue.leave(c);
  }
};

// The same with a ready check: both accept the proposal a join makes.
const joinsAcceptsAndLeaves = (queue, calls) => (begin, end) => {
  for (let i = begin; i < end; i++) {
    const c = calls[i];
    if (typeof c !== 'object') {
      queue.leave(c);
      continue;
    }
    const partner = queue.join(c);
    if (partner === null) continue;
    queue.accept(c.id);
    queue.accept(partner.id);
  }
};

// The calls with ids that are not decimal, as objects of the same shape.
const asNames = (calls) => calls.map((c) => (typeof c === 'object'
  ? { id: `user-${c.id}`, score: c.score, range: c.range, lowerLimit: c.lowerLimit, tags: c.tags, blockedTags: c.blockedTags }
  : `user-${c}`));

// The Queue class of lib/ at a commit, loaded over this package's addon:
// that revision's lib/ is unpacked whole, its binding.cjs replaced by one
// that hands on this package's.
function baselineQueue(rev) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `pairlot-bench-queue-${rev}-`));
  try {
    execFileSync('git', ['archive', '--output', path.join(dir, 'lib.tar'), rev, 'lib'], { cwd: path.join(__dirname, '..') });
    execFileSync('tar', ['-xf', 'lib.tar'], { cwd: dir });
    fs.writeFileSync(path.join(dir, 'lib', 'binding.cjs'),
      `module.exports = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'binding.cjs'))});\n`);
    return require(path.join(dir, 'lib', 'queue.cjs')).Queue;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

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

// Runs the implementations' calls round by round in turn: the ns per call
// of each round after the first, by name.
function timeRounds(impls) {
  const times = Object.fromEntries(impls.map(([name]) => [name, []]));
  for (let round = 0; round <= ROUNDS; round++) {
    const begin = round * CALLS_PER_ROUND;
    for (const [name, , runCalls] of impls) {
      const begun = process.hrtime.bigint();
      runCalls(begin, begin + CALLS_PER_ROUND);
      if (round > 0) times[name].push(Number(process.hrtime.bigint() - begun) / CALLS_PER_ROUND);
    }
  }
  return times;
}

const medians = (times) => Object.fromEntries(Object.entries(times).map(([name, t]) => [name, median(t)]));
const roundRatio = (times, name, to) => median(times[name].map((t, round) => t / times[to][round]));

function queueOn(Class, calls, fill, { mutual = false, acceptMs, record, run = joinsAndLeaves } = {}) {
  const queue = new Class({
    window: (waitedMs, p) => p, sweepIntervalMs: 0, mutual, ...(acceptMs && { acceptMs }), ...(record && { record }),
  });
  for (const p of fill) queue.join(p);
  return [queue, run(queue, calls)];
}

function measureJoin(size) {
  const count = CALLS_PER_ROUND * (ROUNDS + 1);
  const plainCalls = steadyCalls(size, count, false);
  const mutualCalls = steadyCalls(size, count, true);
  const start = fillers(size);
  const makers = {
    raw: () => {
      const pool = new Pairlot();
      runRaw(pool, start, 0, size);
      return [null, (b, e) => runRaw(pool, plainCalls, b, e)];
    },
    byHand: () => {
      const pool = new Pairlot();
      const waiting = new Map();
      runByHand(pool, waiting, start, 0, size);
      return [waiting, (b, e) => runByHand(pool, waiting, plainCalls, b, e)];
    },
    strings: () => queueOn(Queue, plainCalls, start),
    numbers: () => queueOn(Queue, asNumbers(plainCalls), start),
    mutual: () => queueOn(Queue, mutualCalls, start, { mutual: true }),
  };
  const impls = Object.entries(makers).map(([name, make]) => [name, ...make()]);
  const times = timeRounds(impls);
  const waiting = Object.fromEntries(impls.filter(([, queue]) => queue !== null).map(([name, queue]) => [name, queue.size]));
  return { size, ns: medians(times), mutualRatio: roundRatio(times, 'mutual', 'strings'), waiting };
}

// Today's join against one kind of join of this Queue, alone in a process
// with it, so that neither's code learns from calls of other kinds: decimal
// ids as today's, ids that are not decimal, or a ready check.
function measureAgainstToday(size, baseline, kind) {
  const Today = baselineQueue(baseline);
  const calls = steadyCalls(size, CALLS_PER_ROUND * (ROUNDS + 1), false, Today);
  const start = fillers(size);
  const kinds = {
    decimal: () => queueOn(Queue, calls, start),
    named: () => queueOn(Queue, asNames(calls), asNames(start)),
    ready: () => queueOn(Queue, calls, start, { acceptMs: ACCEPT_MS, run: joinsAcceptsAndLeaves }),
  };
  const times = timeRounds([['today', ...queueOn(Today, calls, start)], [kind, ...kinds[kind]()]]);
  return { size, kind, ns: medians(times), ratio: roundRatio(times, kind, 'today') };
}

// A join that records to a stream that takes every chunk at once, against
// the same join unrecorded, alone in a process with it; plain or with a
// ready check, whose proposals and accepts are lines too. Each round of
// each ends with a turn of the event loop, timed with it, as a server's
// calls come in turns: in it the recorder hands its lines to its worker,
// which builds their text on a core of its own, and writes to the stream
// the text the worker has handed back.
async function measureRecording(size, kind) {
  const calls = steadyCalls(size, CALLS_PER_ROUND * (ROUNDS + 1), false);
  const start = fillers(size);
  const sink = new Writable({ write(chunk, encoding, callback) { callback(); } });
  const options = kind === 'ready' ? { acceptMs: ACCEPT_MS, run: joinsAcceptsAndLeaves } : {};
  const recorded = queueOn(Queue, calls, [], { ...options, record: sink });
  // Filled in turns, as a server's queue fills, so that the recorder's
  // worker hands its pages back meanwhile.
  for (let i = 0; i < start.length; i++) {
    recorded[0].join(start[i]);
    if (i % FILL_TURN === FILL_TURN - 1) await new Promise(setImmediate);
  }
  const unrecorded = queueOn(Queue, calls, start, options);
  const times = { unrecorded: [], recorded: [] };
  for (let round = 0; round <= ROUNDS; round++) {
    const begin = round * CALLS_PER_ROUND;
    // In turn first and second, since the second of two runs on the same
    // calls finds them in the caches.
    const pair = [['unrecorded', unrecorded], ['recorded', recorded]];
    for (const [name, [, runCalls]] of round % 2 === 0 ? pair : pair.reverse()) {
      const begun = process.hrtime.bigint();
      runCalls(begin, begin + CALLS_PER_ROUND);
      await new Promise(setImmediate);
      if (round > 0) times[name].push(Number(process.hrtime.bigint() - begun) / CALLS_PER_ROUND);
    }
  }
  // A figure of dropped lines would not be a figure of recording them.
  const dropped = recorded[0].stats().recordDropped;
  return { size, kind, ns: medians(times), ratio: roundRatio(times, 'recorded', 'unrecorded'), dropped };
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
  const baseline = option('baseline', BASELINE);
  const joinRatios = [];
  console.log('| waiting | raw Match ns | by hand ns | join ns (strings) | join ns (numbers) | mutual join ns | ' +
    'by hand / raw | strings / raw | numbers / raw | mutual / strings | waiting after, plain / mutual |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|');
  for (const size of sizes) {
    const { ns, mutualRatio, waiting } = child(['--join', String(size)]);
    joinRatios.push(mutualRatio);
    console.log(`| ${size.toExponential(0)} | ${fmt(ns.raw)} | ${fmt(ns.byHand)} | ${fmt(ns.strings)} | ${fmt(ns.numbers)} | ` +
      `${fmt(ns.mutual)} | ${fmt(ns.byHand / ns.raw, 2)} | ${fmt(ns.strings / ns.raw, 2)} | ${fmt(ns.numbers / ns.raw, 2)} | ` +
      `${fmt(mutualRatio, 2)} | ${waiting.strings} / ${waiting.mutual} |`);
  }
  console.log('');
  console.log(`Against today's join (the Queue of ${baseline}), the same calls, each kind in a process of its own with today's:`);
  console.log('');
  console.log('| waiting | kind of join | today ns | this join ns | this / today |');
  console.log('|---:|---|---:|---:|---:|');
  const kinds = ['decimal', 'named', 'ready'];
  const todayRatios = Object.fromEntries(kinds.map((kind) => [kind, []]));
  for (const size of sizes) {
    for (const kind of kinds) {
      const { ns, ratio } = child(['--against-today', String(size), '--kind', kind, '--baseline', baseline]);
      todayRatios[kind].push(ratio);
      console.log(`| ${size.toExponential(0)} | ${kind} | ${fmt(ns.today)} | ${fmt(ns[kind])} | ${fmt(ratio, 2)} |`);
    }
  }
  console.log('');
  const holds = (ok) => (ok ? 'holds' : 'fails');
  console.log('| goal | figure | result |');
  console.log('|---|---|---|');
  for (const [kind, what] of [['named', 'a join with string ids'], ['ready', 'a join with acceptMs, both accepting']]) {
    console.log(`| ${what} at most ${JOIN_GOAL}x today's join, 10^3 to 10^6 | ` +
      `${todayRatios[kind].map((r) => fmt(r, 2)).join(', ')} | ${holds(Math.max(...todayRatios[kind]) <= JOIN_GOAL)} |`);
  }
  console.log(`| mutual join at most ${MUTUAL_JOIN_GOAL}x a join, 10^3 to 10^6 | ` +
    `${joinRatios.map((r) => fmt(r, 2)).join(', ')} | ${holds(Math.max(...joinRatios) <= MUTUAL_JOIN_GOAL)} |`);
  console.log('');
  console.log('A join that records its traffic against the same join unrecorded, each kind in a process of its own:');
  console.log('');
  console.log('| waiting | kind of join | unrecorded ns | recorded ns | recorded / unrecorded |');
  console.log('|---:|---|---:|---:|---:|');
  const recordRatios = [];
  for (const size of sizes) {
    for (const kind of ['decimal', 'ready']) {
      const { ns, ratio, dropped } = child(['--recording', String(size), '--kind', kind]);
      if (dropped > 0) throw new Error(`the recording at ${size} (${kind}) dropped ${dropped} lines`);
      recordRatios.push(ratio);
      console.log(`| ${size.toExponential(0)} | ${kind} | ${fmt(ns.unrecorded)} | ${fmt(ns.recorded)} | ${fmt(ratio, 2)} |`);
    }
  }
  console.log('');
  console.log(`| a recorded join at most ${RECORD_GOAL}x one unrecorded, 10^3 to 10^6 | ` +
    `${recordRatios.map((r) => fmt(r, 2)).join(', ')} | ${holds(Math.max(...recordRatios) <= RECORD_GOAL)} |`);
  if (process.argv.includes('--no-sweep')) return;
  console.log('');
  console.log(`Sweep of ${sweepSize.toExponential(0)} waiting:`);
  console.log('');
  console.log('| queue | sweep | pass | waiting | ms | ns per waiting | waiting per s | pairs | loop delay p50 ms | p99 ms | max ms |');
  console.log('|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|');
  const configs = [false, true].flatMap((mutual) => [false, true].map((timed) => ({ mutual, timed })));
  const runs = configs.map(() => []);
  for (let run = 0; run < SWEEP_RUNS; run++) {
    configs.forEach(({ mutual, timed }, k) => {
      runs[k].push(child(['--sweep', String(sweepSize), ...(mutual ? ['--mutual'] : []), ...(timed ? ['--timed'] : [])]));
    });
  }
  const total = (passes) => passes.reduce((ms, r) => ms + r.ms, 0);
  const sweeps = {};
  configs.forEach(({ mutual, timed }, k) => {
    // The run of median length, both passes together.
    const passes = runs[k].sort((a, b) => total(a) - total(b))[SWEEP_RUNS >> 1];
    sweeps[`${mutual ? 'mutual' : 'plain'} ${timed ? 'timed' : 'sweep()'}`] = passes;
    passes.forEach((r, i) => {
      console.log(`| ${mutual ? 'mutual' : 'searcher window'} | ${timed ? 'timed' : 'sweep()'} | ` +
        `${i === 0 ? 'widening' : 'again'} | ${r.waiting} | ${fmt(r.ms, 1)} | ${fmt((r.ms * 1e6) / r.waiting)} | ` +
        `${fmt(r.perSecond)} | ${r.pairs} | ${fmt(r.delayMs.p50, 2)} | ${fmt(r.delayMs.p99, 2)} | ${fmt(r.delayMs.max, 2)} |`);
    });
  });
  // Both timed passes together: the first widening and the search again.
  const throughput = (passes) => passes.reduce((n, r) => n + r.waiting, 0) / passes.reduce((ms, r) => ms + r.ms, 0);
  const widening = sweeps['mutual timed'][0].perSecond / sweeps['plain timed'][0].perSecond;
  const both = throughput(sweeps['mutual timed']) / throughput(sweeps['plain timed']);
  const delayP99 = Math.max(...sweeps['mutual timed'].map((r) => r.delayMs.p99));
  console.log('');
  console.log('| goal | figure | result |');
  console.log('|---|---|---|');
  console.log(`| timed mutual sweep of ${sweepSize.toExponential(0)}, first widening included, at least ` +
    `${MUTUAL_SWEEP_GOAL}x the throughput of a plain one | widening ${fmt(widening, 2)}, both passes ${fmt(both, 2)} | ` +
    `${holds(Math.min(widening, both) >= MUTUAL_SWEEP_GOAL)} |`);
  console.log(`| event-loop delay p99 under ${DELAY_P99_GOAL_MS} ms in a timed mutual sweep | ${fmt(delayP99, 2)} ms | ` +
    `${holds(delayP99 < DELAY_P99_GOAL_MS)} |`);
}

if (process.argv.includes('--join')) {
  console.log(JSON.stringify(measureJoin(Number(option('join')))));
} else if (process.argv.includes('--against-today')) {
  console.log(JSON.stringify(measureAgainstToday(Number(option('against-today')), option('baseline', BASELINE), option('kind'))));
} else if (process.argv.includes('--recording')) {
  measureRecording(Number(option('recording')), option('kind')).then((result) => console.log(JSON.stringify(result)));
} else if (process.argv.includes('--sweep')) {
  measureSweeps(Number(option('sweep')), process.argv.includes('--mutual'), process.argv.includes('--timed'))
    .then((result) => console.log(JSON.stringify(result)));
} else {
  main();
}
