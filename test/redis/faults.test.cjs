'use strict';

// Faults at a steady join rate, each in a loop of runs: the owner killed,
// paused past its lease, stopped with a handoff, cut off from Redis behind
// a proxy; Redis restarted; a joining process killed, removed with its
// participants before they would expire; a takeover whose replay lasts far
// longer than the lease. After each run: never two outcomes, pairings within
// the windows, nobody paired with a participant whose process had been gone
// leaveAfterMs, nobody waiting past maxWaitMs, and those with no outcome are
// exactly those Redis still has waiting.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { RedisQueue } = require('pairlot/redis');
const { startRedis, needsRedis } = require('./helpers/server.cjs');
const { until, sleep } = require('./helpers/wait.cjs');
const { startProxy } = require('./helpers/proxy.cjs');
const { window, checkRun } = require('./helpers/faults.cjs');

const RUNS = 2;             // runs of each fault
const RATE = 150;           // joins per second of each joining worker
const LEASE_MS = 500;
const LEAVE_AFTER_MS = 3000;
const MAX_WAIT_MS = 2000;
const SWEEP_MS = 100;
const WARM_MS = 800;        // joins before the fault
const AFTER_MS = 1200;      // joins after the fault is over
const TOLERANCE_MS = 150;   // the owner's look at heartbeats, a timer and a call late
// An outcome past maxWaitMs: a takeover, a Redis restarting, a worker cut
// off with its outcomes held, and their delivery.
const WAIT_TOLERANCE_MS = 3000;
const KILLED_LEAVE_AFTER_MS = 1000; // shorter than maxWaitMs, so that a dead worker's participants are removed
const PROXY_DELAY_MS = 15;
const SETTLED_MS = 300;
const LONG_REPLAY = 40000;  // waiting at the takeover whose replay outlasts a short lease
const SHORT_LEASE_MS = 200;
const WORKER = path.join(__dirname, 'helpers', 'worker.cjs');


// Workers of one run, their records, and who owns the queue.
class Run {
  constructor(redis, name, options) {
    this.redis = redis;
    this.name = name;
    this.options = { maxWaitMs: MAX_WAIT_MS, leaseMs: LEASE_MS, leaveAfterMs: LEAVE_AFTER_MS, ...options };
    this.records = [];
    this.children = new Map();
    this.died = new Map();
  }

  start(worker, { url = this.redis.url, owner = true, rate = RATE, fill = 0 } = {}) {
    const config = {
      worker, url, name: this.name, owner, rate, fill, sweepIntervalMs: SWEEP_MS, ...this.options,
    };
    const child = spawn(process.execPath, [WORKER, JSON.stringify(config)], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    readline.createInterface({ input: child.stdout }).on('line', (line) => this.records.push(JSON.parse(line)));
    this.children.set(worker, child);
    return until(() => this.seen('ready', worker), `worker ${worker} ready`);
  }

  seen(kind, worker, after = -Infinity) {
    return this.records.some((r) => r.e === kind && (worker === undefined || r.worker === worker)
      && (r.at ?? Infinity) > after);
  }

  // The worker that acquired last and has not lost, closed or died since.
  owner() {
    let owner = null;
    for (const r of this.records) {
      if (r.e === 'acquired') owner = r.worker;
      if ((r.e === 'lost' || r.e === 'closed') && r.worker === owner) owner = null;
    }
    return this.died.has(owner) ? null : owner;
  }

  async newOwner(after) {
    await until(() => this.records.some((r) => r.e === 'acquired' && r.at > after) && this.owner() !== null,
      'a new owner');
    return this.owner();
  }

  kill(worker, signal) {
    if (signal === 'SIGKILL') this.died.set(worker, Date.now());
    process.kill(this.children.get(worker).pid, signal);
  }

  // Ends the joins, waits until each of them has its outcome (or one is
  // overdue) and those with no outcome are those Redis has waiting, closes
  // the workers and checks the records. In a run whose maxWaitMs outlasts
  // it, some may still wait at the end.
  async finish({ extraWaiting = 0, outcomesDue = true } = {}) {
    const live = [...this.children].filter(([worker]) => !this.died.has(worker));
    for (const [, child] of live) child.stdin.write('stop\n');
    await until(() => live.every(([worker]) => this.seen('stopped', worker)), 'the joins to resolve');
    const { maxWaitMs, leaveAfterMs } = this.options;
    const withoutOutcome = () => {
      const settled = new Set(this.records.filter((r) => r.e === 'pair' || r.e === 'expire').map((r) => r.id));
      return this.records.filter((r) => r.e === 'join' && !this.died.has(r.worker) && !settled.has(r.id));
    };
    if (outcomesDue) {
      const overdue = () => withoutOutcome().some((join) => Date.now() - join.at > maxWaitMs + WAIT_TOLERANCE_MS);
      await until(() => withoutOutcome().length === 0 || overdue(), () => `${withoutOutcome().length} outcomes`);
    }
    const endedAt = Date.now();
    const client = await this.redis.client();
    const observer = new RedisQueue({ client, name: this.name, window, owner: false });
    let stats;
    const settled = async () => {
      stats = await observer.stats();
      return stats.waiting + stats.held === withoutOutcome().length + extraWaiting
        && stats.joined === stats.paired + stats.expired + stats.left + stats.waiting + stats.held;
    };
    // Twice, a while apart, so that an outcome on its way cannot pass for a
    // settled run. Closed on a failure too, whose heartbeat would keep the test's process.
    try {
      await until(async () => (await settled()) && (await sleep(SETTLED_MS), await settled()),
        () => `those with no outcome (${withoutOutcome().length}) to be those waiting: ${JSON.stringify(stats)}`);
    } finally {
      await observer.close();
    }
    // The owner last, so that it answers the others' goodbyes.
    const owner = this.owner();
    const close = (workers) => Promise.all(workers.map(async ([worker, child]) => {
      child.stdin.write('exit\n');
      await until(() => this.seen('closed', worker), `worker ${worker} closed`);
    }));
    await close(live.filter(([worker]) => worker !== owner));
    await close(live.filter(([worker]) => worker === owner));
    for (const [, child] of this.children) {
      if (child.exitCode === null && child.signalCode === null) await child.exited;
    }
    const result = checkRun(this.records, {
      died: this.died, leaveAfterMs, toleranceMs: TOLERANCE_MS, maxWaitMs, waitToleranceMs: WAIT_TOLERANCE_MS, endedAt,
    });
    assert.ok(result.paired > 50, `only ${result.paired} paired`);
    return result;
  }

  stop() {
    for (const child of this.children.values()) if (child.exitCode === null) child.kill('SIGKILL');
  }
}

const FAULTS = {
  async 'kill -9 of the owner'(run) {
    await Promise.all([0, 1, 2].map((w) => run.start(w)));
    const owner = await run.newOwner(0);
    await sleep(WARM_MS);
    const at = Date.now();
    run.kill(owner, 'SIGKILL');
    await run.newOwner(at);
    await sleep(AFTER_MS);
    await run.finish();
  },

  async 'SIGSTOP of the owner past its lease, then SIGCONT'(run) {
    await Promise.all([0, 1, 2].map((w) => run.start(w)));
    const owner = await run.newOwner(0);
    await sleep(WARM_MS);
    const at = Date.now();
    run.kill(owner, 'SIGSTOP');
    await run.newOwner(at);
    await sleep(LEASE_MS);
    run.kill(owner, 'SIGCONT');
    await until(() => run.seen('lost', owner, at), 'the old owner to see its lease lost');
    await sleep(AFTER_MS);
    await run.finish();
  },

  async 'SIGTERM of the owner, which hands the lease over'(run) {
    await Promise.all([0, 1, 2].map((w) => run.start(w)));
    const owner = await run.newOwner(0);
    await sleep(WARM_MS);
    const at = Date.now();
    run.kill(owner, 'SIGTERM');
    await until(() => run.seen('closed', owner), 'the owner closed');
    run.died.set(owner, run.records.find((r) => r.e === 'closed' && r.worker === owner).at);
    await run.newOwner(at);
    await sleep(AFTER_MS);
    await run.finish();
  },

  async 'a joining process killed with its joins waiting'(run) {
    await Promise.all([0, 1, 2].map((w) => run.start(w, { owner: w === 0 })));
    await run.newOwner(0);
    await sleep(WARM_MS);
    run.kill(2, 'SIGKILL');
    await sleep(run.options.leaveAfterMs + AFTER_MS); // its participants leave while the others join
    await run.finish();
  },

  async 'a restart of redis-server with AOF'(run) {
    await Promise.all([0, 1, 2].map((w) => run.start(w)));
    await run.newOwner(0);
    await sleep(WARM_MS);
    await run.redis.restart();
    await sleep(AFTER_MS);
    await run.finish();
  },

  async 'the owner cut off from Redis past its lease, then let back'(run) {
    const proxy = await startProxy(run.redis.port, PROXY_DELAY_MS);
    try {
      await run.start(0, { url: proxy.url });
      await run.newOwner(0);
      await Promise.all([1, 2].map((w) => run.start(w)));
      await sleep(WARM_MS);
      const at = Date.now();
      proxy.cut();
      await run.newOwner(at);
      await sleep(LEASE_MS);
      proxy.restore(); // what it sent meanwhile arrives after the takeover
      await until(() => run.seen('lost', 0, at), 'the old owner to see its lease lost');
      await sleep(AFTER_MS);
      await run.finish();
    } finally {
      proxy.close();
    }
  },

  async 'a takeover whose replay lasts far longer than the lease'(run) {
    await run.start(0, { rate: 0 });
    await run.newOwner(0);
    await run.start(1, { owner: false, rate: 0, fill: LONG_REPLAY });
    await until(() => run.seen('filled', 1), 'the fill', 120000);
    await Promise.all([2, 3].map((w) => run.start(w)));
    await sleep(WARM_MS);
    const at = Date.now();
    run.kill(0, 'SIGKILL');
    const owner = await run.newOwner(at);
    const acquired = run.records.find((r) => r.e === 'acquired' && r.at > at);
    assert.ok(acquired.replayed >= LONG_REPLAY, `replayed ${acquired.replayed}`);
    await sleep(AFTER_MS);
    assert.equal(run.owner(), owner, 'the owner kept its lease through the replay');
    assert.equal(run.records.filter((r) => r.e === 'acquired' && r.at > at).length, 1);
    await run.finish({ extraWaiting: LONG_REPLAY, outcomesDue: false });
  },
};

// The options of a fault's runs, over those of Run.
const RUN_OPTIONS = {
  'a joining process killed with its joins waiting': { leaveAfterMs: KILLED_LEAVE_AFTER_MS },
  'a takeover whose replay lasts far longer than the lease': { leaseMs: SHORT_LEASE_MS, maxWaitMs: 60000 },
};

test('faults at a steady join rate', needsRedis(), async (t) => {
  for (const [name, fault] of Object.entries(FAULTS)) {
    await t.test(name, async () => {
      const aof = name.includes('AOF');
      for (let i = 0; i < RUNS; i++) {
        const redis = await startRedis({ aof });
        const run = new Run(redis, `fault-${i}`, RUN_OPTIONS[name]);
        try {
          await fault(run);
        } finally {
          run.stop();
          await redis.stop();
        }
      }
    });
  }
});
