'use strict';

// The figures of RedisQueue, all in one run (`npm run bench:redis`), on
// loopback with redis-server started here (AOF, fsync every second):
//   1. joins/s of one queue on one Redis at a join-to-pairing p99 of at most
//      50 ms, with the owner's and Redis's CPU; beside it the HTTP example's
//      (bench/http-load.cjs) at the same p99, in the same run;
//   2. four queues on four Redis against one;
//   3. how long matching pauses after kill -9 of the owner, and after SIGTERM;
//   4. replay at a takeover, in waiting participants per second.
// Each process of a queue is this file run with --worker: the owner, a
// standby, and joining processes that pair everyone with the next comer.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { performance } = require('node:perf_hooks');

const RATES = [5000, 10000, 15000, 20000, 22500, 25000, 27500, 30000, 32500, 35000, 37500, 40000]; // joins/s of the ramp of one queue
const FRONTS = 3;             // joining processes per queue
const STEP_SECONDS = 3;
const WARM_MS = 500;          // of each step, not measured
const DRAIN_MS = 1000;
const GOAL_P99_MS = 50;
const QUEUES = 4;
const FAULT_RATE = 4000;
const LEASE_MS = 2000;
const REPLAY_WAITING = 200000;
const HTTP_RATES = [4000, 6000, 8000, 9000, 10000, 11000, 12000, 13000, 14000];
const CLOCK_TICKS = 100;      // of /proc/<pid>/stat, the Linux USER_HZ

const clock = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// --- a worker: one process of the app ---------------------------------------

async function worker(config) {
  const { createClient } = require('redis');
  const { RedisQueue } = require('../lib/redis.cjs');
  // Written before the process exits, however long the line.
  const print = (record) => new Promise((resolve) => process.stdout.write(`${JSON.stringify(record)}\n`, resolve));
  const client = await createClient({ url: config.url }).on('error', () => {}).connect();
  const queue = new RedisQueue({
    client, name: config.name, owner: config.owner, leaseMs: LEASE_MS,
    window: (waitedMs, p) => ({ range: p.data?.solo ? -1 : 1e9 }),
  });
  queue.on('acquired', ({ replayed }) => print({ e: 'acquired', replayed, at: clock() }));
  const joinedAt = new Map();
  const pairs = [];
  const tenth = (ms) => Math.round(ms * 10) / 10;
  queue.on('pair', (mine) => pairs.push([tenth(joinedAt.get(mine.id)), tenth(clock())]));
  const close = async () => {
    await queue.close();
    await print({ e: 'closed', at: clock() });
    process.exit(0);
  };
  process.on('SIGTERM', close);
  process.stdin.on('data', (text) => { if (String(text).includes('close')) close(); });
  for (let k = 0; k < config.fill; k += 1000) {
    const batch = [];
    for (let j = k; j < Math.min(config.fill, k + 1000); j++) {
      batch.push(queue.join({ id: `solo-${config.worker}-${j}`, score: 0, data: { solo: true } }));
    }
    await Promise.all(batch);
  }
  print({ e: 'ready', pid: process.pid });
  if (config.rate === 0) return;
  await sleep(config.startAt - clock());
  const endAt = config.startAt + config.seconds * 1000;
  let joined = 0;
  while (clock() < endAt) {
    const due = Math.floor(((clock() - config.startAt) / 1000) * config.rate);
    for (; joined < due; joined++) {
      const id = `${config.worker}-${joined}`;
      joinedAt.set(id, clock());
      queue.join({ id, score: joined % 1000 });
    }
    await sleep(1);
  }
  await sleep(DRAIN_MS);
  await print({ e: 'pairs', joined, pairs });
  await close();
}

// --- the main process ---------------------------------------------------------

function start(config) {
  const child = spawn(process.execPath, [__filename, '--worker', JSON.stringify(config)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const records = [];
  const lines = readline.createInterface({ input: child.stdout }).on('line', (line) => records.push(JSON.parse(line)));
  const read = new Promise((resolve) => lines.once('close', resolve)); // its last line may come after its exit
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    child, records, exited,
    async waitFor(kind) {
      while (!records.some((r) => r.e === kind)) {
        if (child.exitCode !== null) {
          await read;
          if (records.some((r) => r.e === kind)) break;
          throw new Error(`a worker exited before '${kind}'`);
        }
        await sleep(5);
      }
      return records.find((r) => r.e === kind);
    },
  };
}

// CPU time of the whole machine spent other than idle, from /proc/stat.
function machineBusySeconds() {
  // user nice system idle iowait irq softirq steal (guest time is counted in user)
  const ticks = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9).map(Number);
  return (ticks.reduce((a, b) => a + b, 0) - ticks[3] - ticks[4]) / CLOCK_TICKS;
}

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

const percentile = (sorted, p) => (sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)]);

const CLOSE_MS = 10000;

// Closes a worker; one that has not exited after CLOSE_MS is killed.
async function closeOrKill(w) {
  w.child.stdin.write('close\n');
  const timer = setTimeout(() => w.child.kill('SIGKILL'), CLOSE_MS);
  await w.exited;
  clearTimeout(timer);
}

// One queue's processes: an owner, and fronts that join `rate` in all.
async function queueAt(redis, name, rate, startAt) {
  const owner = start({ url: redis.url, name, owner: true, rate: 0, fill: 0, worker: 'owner' });
  await owner.waitFor('acquired');
  const fronts = Array.from({ length: FRONTS }, (_, f) => start({
    url: redis.url, name, owner: false, rate: rate / FRONTS, fill: 0, worker: f, startAt, seconds: STEP_SECONDS,
  }));
  await Promise.all(fronts.map((front) => front.waitFor('ready')));
  return { owner, fronts };
}

// Steps of `count` queues, each on its own Redis, at `rate` each.
async function step(redises, rate, name) {
  const startAt = clock() + 1500;
  const queues = await Promise.all(redises.map((redis, q) => queueAt(redis, `${name}-${q}`, rate, startAt)));
  await sleep(startAt + WARM_MS - clock());
  const cpuAt = () => ({
    owner: queues.map((q) => cpuSeconds(q.owner.child.pid)),
    redis: redises.map((r) => cpuSeconds(r.pid)),
    fronts: queues.flatMap((q) => q.fronts.map((front) => cpuSeconds(front.child.pid))),
    machine: [machineBusySeconds()],
  });
  const before = cpuAt();
  const measuredFrom = clock();
  await sleep(startAt + STEP_SECONDS * 1000 - clock());
  const after = cpuAt();
  const seconds = (clock() - measuredFrom) / 1000;
  const latencies = [];
  let joined = 0;
  for (const { owner, fronts } of queues) {
    for (const front of fronts) {
      const { pairs, joined: n } = await front.waitFor('pairs');
      joined += n;
      for (const [joinAt, pairAt] of pairs) if (joinAt >= measuredFrom) latencies.push(pairAt - joinAt);
      await front.exited;
    }
    await closeOrKill(owner);
  }
  latencies.sort((a, b) => a - b);
  const total = (kind) => after[kind].reduce((sum, t, i) => sum + (t - before[kind][i]) / seconds, 0);
  const busiest = (kind) => Math.max(...after[kind].map((t, i) => (t - before[kind][i]) / seconds));
  return {
    rate: rate * redises.length,
    joined: joined / STEP_SECONDS,
    p50: percentile(latencies, 0.5),
    p99: percentile(latencies, 0.99),
    ownerCpu: busiest('owner'),
    redisCpu: busiest('redis'),
    benchCpu: ['owner', 'redis', 'fronts'].reduce((sum, kind) => sum + total(kind), 0),
    machineCpu: total('machine'),
  };
}

function row(s) {
  return `| ${s.rate} | ${Math.round(s.joined)} | ${s.p50.toFixed(1)} | ${s.p99.toFixed(1)} | `
    + `${Math.round(100 * s.ownerCpu)}% | ${Math.round(100 * s.redisCpu)}% | ${s.benchCpu.toFixed(1)} | `
    + `${s.machineCpu.toFixed(1)} of ${os.cpus().length} |`;
}

async function ramp(redises, rates, name) {
  console.log(`\n${redises.length} queue(s) on ${redises.length} Redis, ${FRONTS} joining processes each`);
  console.log('| joins/s asked | joins/s sent | p50 ms | p99 ms | owner CPU (busiest) | Redis CPU (busiest) '
    + '| cores of the bench | cores busy, whole machine |');
  console.log('|---|---|---|---|---|---|---|---|');
  let best = null;
  for (const rate of rates) {
    const s = await step(redises, rate, `${name}-${rate}`);
    console.log(row(s));
    if (s.p99 <= GOAL_P99_MS) best = s;
    else break;
  }
  return best;
}

// How long matching pauses when the owner gets `signal`: from the signal to
// the first pairing of a participant who joined after it.
async function pause(redis, signal) {
  const name = `pause-${signal}`;
  const startAt = clock() + 1500;
  const { owner, fronts } = await queueAt(redis, name, FAULT_RATE, startAt);
  const standby = start({ url: redis.url, name, owner: true, rate: 0, fill: 0, worker: 'standby' });
  await standby.waitFor('ready');
  await sleep(startAt + 1000 - clock());
  const signalAt = clock();
  process.kill(owner.child.pid, signal);
  let resumed = Infinity;
  for (const front of fronts) {
    const { pairs } = await front.waitFor('pairs');
    for (const [joinAt, pairAt] of pairs) if (joinAt > signalAt) resumed = Math.min(resumed, pairAt - signalAt);
    await front.exited;
  }
  await closeOrKill(standby);
  return resumed;
}

// Replay: REPLAY_WAITING waiting, then the owner closes and the standby
// takes over and replays them all.
async function replay(redis) {
  const name = 'replay';
  const owner = start({ url: redis.url, name, owner: true, rate: 0, fill: 0, worker: 'owner' });
  await owner.waitFor('acquired');
  const filler = start({ url: redis.url, name, owner: false, rate: 0, fill: REPLAY_WAITING, worker: 'filler' });
  await filler.waitFor('ready');
  const standby = start({ url: redis.url, name, owner: true, rate: 0, fill: 0, worker: 'standby' });
  await standby.waitFor('ready');
  await sleep(2000); // the owner reads the last of them
  const closeAt = clock();
  owner.child.stdin.write('close\n');
  const { replayed, at } = await standby.waitFor('acquired');
  await Promise.all([owner.exited, closeOrKill(filler), closeOrKill(standby)]);
  return { replayed, seconds: (at - closeAt) / 1000 };
}

// The HTTP example's ramp, in a child; the most joins it accepted per second
// at a step whose join p99 was at most 50 ms (those it shed are not counted).
function httpBest() {
  const out = execFileSync(process.execPath, [path.join(__dirname, 'http-load.cjs'), '--rates', HTTP_RATES.join(','),
    '--seconds', String(STEP_SECONDS + 2)], { encoding: 'utf8', maxBuffer: 1 << 26 });
  console.log('\nthe HTTP example (bench/http-load.cjs), one process:');
  console.log(out.split('\n').slice(0, HTTP_RATES.length + 1).join('\n'));
  let best = null;
  for (const line of out.split('\n').slice(1, HTTP_RATES.length + 1)) {
    const cells = line.trim().split(/\s+/);
    const accepted = Number(cells[3]) / (STEP_SECONDS + 2);
    if (Number(cells[6]) <= GOAL_P99_MS && accepted > (best ?? 0)) best = Math.round(accepted);
  }
  return best;
}

async function main() {
  const { startRedis } = require('../test/redis/helpers/server.cjs');
  const redises = [];
  for (let q = 0; q < QUEUES; q++) redises.push(await startRedis({ aof: true }));
  try {
    console.log(`redis-server ${execFileSync('redis-server', ['--version'], { encoding: 'utf8' }).trim()}`);
    const one = await ramp(redises.slice(0, 1), RATES, 'one');
    const fourRates = one === null ? [] : [0.6, 0.7, 0.8, 0.9, 1].map((f) => Math.round((f * one.rate) / 1000) * 1000);
    const four = await ramp(redises, fourRates, 'four');
    const kill = await pause(redises[0], 'SIGKILL');
    const term = await pause(redises[1], 'SIGTERM');
    const { replayed, seconds } = await replay(redises[2]);
    const http = httpBest();
    console.log('\n| figure | result |');
    console.log('|---|---|');
    console.log(`| joins/s of one queue on one Redis at p99 <= ${GOAL_P99_MS} ms | ${one?.rate ?? 'none'}; `
      + `the HTTP example accepted ${http ?? 'none'} (${one && http ? (one.rate / http).toFixed(1) : '-'}x) |`);
    console.log(`| ${QUEUES} queues on ${QUEUES} Redis / 1 | ${four?.rate ?? 'none'} / ${one?.rate ?? '-'} = `
      + `${four && one ? (four.rate / one.rate).toFixed(2) : '-'}x |`);
    console.log(`| matching resumes after kill -9 of the owner (lease ${LEASE_MS} ms) | ${Math.round(kill)} ms |`);
    console.log(`| matching resumes after SIGTERM of the owner | ${Math.round(term)} ms |`);
    console.log(`| replay at takeover | ${replayed} waiting in ${seconds.toFixed(2)} s: `
      + `${Math.round(replayed / seconds)}/s |`);
    if (one !== null) {
      console.log(`| Redis CPU per 1,000 joins/s | ${((100 * one.redisCpu) / (one.rate / 1000)).toFixed(1)}% of a core |`);
    }
  } finally {
    for (const redis of redises) await redis.stop();
  }
}

if (process.argv[2] === '--worker') worker(JSON.parse(process.argv[3]));
else main();
