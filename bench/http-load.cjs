'use strict';

// An open-loop load generator for examples/http-queue.cjs, on loopback only.
// Players join at a fixed rate whatever the answers, each then long-polls
// until paired, expired or cancelled. The run is bounded in players and in
// time; at its end the players still waiting are cancelled. It checks that
// every pairing reached both players, that nobody was paired twice, lost or
// paired outside the promised window or across regions, and exits with 1 on
// any violation.
//
//   node bench/http-load.cjs [--rates 1000,2000] [--seconds 10] [--workers 4]
//                            [--addresses 100] [--url http://127.0.0.1:8080]
//                            [--max-players N] [--drain-seconds 10] [--ci]
//
// --rates: joins per second of each step of the ramp, each for --seconds.
// --url: a service already running; otherwise one is started in a child
// process, and its CPU time and resident memory are reported per step.
// --addresses: the client addresses 127.0.0.2 and on that players spread over,
// since the service limits what one address may hold.
// --ci: 1,000 joins/s for 20 s; a refused join is a violation too.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');
const { DEFAULTS } = require('../examples/http-queue.cjs');

const SERVICE = path.join(__dirname, '..', 'examples', 'http-queue.cjs');
const SCORE_MEAN = 1500;
const SCORE_SPREAD = 300;              // scores are normal around the mean, cut at 0
const MAX_FIRST_WINDOW = 50;           // each player asks for 0 to this at first
const REGIONS = ['eu', 'na'];          // who never meet: each blocks the other
const CANCEL_SHARE = 0.02;             // players who cancel while waiting
const VANISH_SHARE = 0.02;             // players who drop their first poll and go away
const LAG_MS = 2000;                   // allowed for the service to see a poll dropped
const RETRY_MS = 1000;                 // after a 429 or 503 poll, as Retry-After says
const TICK_MS = 1;                     // how often a worker sends the joins now due
const SLACK_MS = 30_000;               // beyond the plan, then the run fails as unfinished
const CLOCK_TICKS = 100;               // of /proc/<pid>/stat, the Linux USER_HZ

const clock = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readArgs(argv) {
  const args = {
    rates: [1000, 2000, 3000], seconds: 10, workers: 4, addresses: 100, url: null,
    maxPlayers: 2_000_000, drainSeconds: 10, ci: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
      return argv[++i];
    };
    const number = () => {
      const n = Number(value());
      if (!Number.isFinite(n) || n <= 0) throw new Error(`${flag} needs a positive number`);
      return n;
    };
    if (flag === '--rates') args.rates = value().split(',').map(Number);
    else if (flag === '--seconds') args.seconds = number();
    else if (flag === '--workers') args.workers = Math.floor(number());
    else if (flag === '--addresses') args.addresses = Math.min(250, Math.floor(number()));
    else if (flag === '--url') args.url = value();
    else if (flag === '--max-players') args.maxPlayers = Math.floor(number());
    else if (flag === '--drain-seconds') args.drainSeconds = number();
    else if (flag === '--ci') Object.assign(args, { ci: true, rates: [1000], seconds: 20, workers: 2, drainSeconds: 5 });
    else throw new Error(`unknown argument ${flag}`);
  }
  if (args.rates.some((rate) => !(rate > 0))) throw new Error('--rates needs positive numbers');
  // The players' own addresses are 127.0.0.2 and on, so the service's is one of 127/8 too.
  if (args.url !== null && !/^http:\/\/127\.\d+\.\d+\.\d+(:\d+)?\/?$/.test(args.url)) {
    throw new Error(`--url must be http:// and an address of 127.0.0.0/8, not ${args.url}`);
  }
  return args;
}

// The players of the run: player k of the whole plan joins at its step's
// start plus its place in the step over the step's rate.
function plan(args, startAt) {
  const players = [];
  let stepStart = startAt;
  args.rates.forEach((rate, step) => {
    const count = Math.min(Math.round(rate * args.seconds), args.maxPlayers - players.length);
    for (let k = 0; k < count; k++) players.push({ index: players.length, step, at: stepStart + (k * 1000) / rate });
    stepStart += args.seconds * 1000;
  });
  return { players, end: stepStart };
}

// A normal score from two uniform draws, and the rest of a player's join.
function makePlayer(index, random) {
  const normal = Math.sqrt(-2 * Math.log(1 - random())) * Math.cos(2 * Math.PI * random());
  const region = REGIONS[index % REGIONS.length];
  return {
    id: String(index + 1),
    score: Math.max(0, Math.round(SCORE_MEAN + SCORE_SPREAD * normal)),
    window: Math.floor(random() * (MAX_FIRST_WINDOW + 1)),
    region,
    cancels: random() < CANCEL_SHARE,
    vanishes: random() < VANISH_SHARE,
  };
}

// A small seeded generator, so that a run can be repeated.
function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

// --- one worker thread: its share of the players -------------------------

async function runWorker({ url, players, addresses, drainUntil, cancelAt }) {
  const agents = Array.from({ length: addresses }, (_, a) => new http.Agent({
    keepAlive: true, maxSockets: Infinity, localAddress: `127.0.0.${a + 2}`,
  }));
  const random = mulberry32(players.length === 0 ? 1 : players[0].index + 1);
  const results = [];
  const pending = new Set();

  // Resolves to { status, body } or { error }; never rejects. A request on a
  // kept-alive connection that the service closed as idle meanwhile is sent
  // again, as HTTP clients do; a join that did arrive then finds its id known.
  const send = (player, method, route, body) => sendOnce(player, method, route, body).then((answer) => {
    if (!answer.resent) return answer;
    player.resent++;
    return sendOnce(player, method, route, body);
  });
  const sendOnce = (player, method, route, body) => new Promise((resolve) => {
    const headers = body === undefined ? {} : { 'content-type': 'application/json' };
    const req = http.request(`${url}${route}`, { method, headers, agent: agents[player.index % addresses] }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => {
        try {
          resolve({ status: res.statusCode, body: JSON.parse(text) });
        } catch {
          resolve({ error: `${method} ${route}: ${res.statusCode} with a body not JSON` });
        }
      });
      res.on('error', (err) => resolve({ error: `${method} ${route}: ${err.code ?? err.message}` }));
    });
    req.on('error', (err) => resolve(err.code === 'ECONNRESET' && req.reusedSocket ? { resent: true }
      : { error: `${method} ${route}: ${err.code ?? err.message}` }));
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });

  async function cancel(result) {
    result.cancelAsked = true;
    const answer = await send(result, 'DELETE', `/participants/${result.id}`);
    if (answer.error !== undefined) result.errors.push(answer.error);
    else if (answer.status !== 200 && answer.status !== 409) result.errors.push(`DELETE: ${answer.status}`);
  }

  async function play(player) {
    const p = makePlayer(player.index, random);
    const result = {
      ...p, index: player.index, step: player.step, at: player.at, sentAt: clock(), answeredAt: 0,
      joinStatus: 0, joinError: null, outcome: null, peer: null, doneAt: 0, cancelAsked: false, vanishedAt: 0,
      retries: 0, failedPolls: 0, resent: 0, errors: [],
    };
    results.push(result);
    const other = REGIONS.filter((region) => region !== p.region);
    const joined = await send(result, 'POST', '/participants',
      { id: p.id, score: String(p.score), window: p.window, tags: [p.region], blockedTags: other });
    result.answeredAt = clock();
    // A join whose connection failed did not join, or is caught by the pairing checks.
    if (joined.error !== undefined) return Object.assign(result, { joinError: joined.error });
    // 409: the first of a join sent again had arrived.
    result.joinStatus = joined.status === 409 && result.resent > 0 ? 202 : joined.status;
    if (joined.status === 201) return Object.assign(result, { outcome: 'paired', peer: joined.body.peer, doneAt: clock() });
    if (joined.status !== 202) return;
    if (p.vanishes) {
      const poll = http.request(`${url}/participants/${p.id}`, { agent: agents[player.index % addresses] });
      poll.on('error', () => {});
      poll.end();
      await sleep(random() * 500);
      result.vanishedAt = clock();
      poll.destroy();
      return;
    }
    if (p.cancels) setTimeout(() => cancel(result), random() * 2000).unref();
    pending.add(result);
    for (;;) {
      const answer = await send(result, 'GET', `/participants/${p.id}`);
      if (answer.error !== undefined) {
        result.failedPolls++;
        await sleep(RETRY_MS);
        continue;
      }
      if (answer.status === 200 && answer.body.status !== 'waiting') {
        Object.assign(result, { outcome: answer.body.status, peer: answer.body.peer ?? null, doneAt: clock() });
        break;
      }
      if (answer.status === 429 || answer.status === 503) {
        result.retries++;
        await sleep(RETRY_MS);
      } else if (answer.status !== 200) {
        result.errors.push(`GET: ${answer.status} ${JSON.stringify(answer.body)}`);
        break;
      }
    }
    pending.delete(result);
  }

  const plays = [];
  let next = 0;
  while (next < players.length) {
    const now = clock();
    while (next < players.length && players[next].at <= now) plays.push(play(players[next++]));
    await sleep(TICK_MS);
  }
  // Those still waiting at the end of the plan are cancelled, then have until
  // drainUntil to hear their outcome.
  await sleep(Math.max(0, cancelAt - clock()));
  await Promise.all([...pending].filter((result) => !result.cancelAsked).map(cancel));
  await Promise.race([Promise.all(plays), sleep(Math.max(0, drainUntil - clock()))]);
  for (const agent of agents) agent.destroy();
  return results;
}

// --- the main thread: the service, the workers, the checks ---------------

function startService() {
  const child = spawn(process.execPath, [SERVICE, '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('exit', (code) => reject(new Error(`the service exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const url = /matchmaking on (http:\S+)\/participants\n/.exec(out)?.[1];
      if (url !== undefined) resolve({ child, url });
    });
  });
}

// CPU seconds and resident bytes of a process, where /proc has them.
function usage(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return {
      cpu: (Number(stat[11]) + Number(stat[12])) / CLOCK_TICKS,
      rss: Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024,
    };
  } catch {
    return null;
  }
}

function percentile(sorted, p) {
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

// The widest window the service may have used for a player who waited at most waitedMs.
function promisedWindow(result, waitedMs) {
  return Math.min(DEFAULTS.widenMax,
    result.window + DEFAULTS.widenStep * Math.floor(waitedMs / DEFAULTS.widenEveryMs));
}

function check(results) {
  const violations = [];
  const byId = new Map(results.map((r) => [r.id, r]));
  const peerOf = new Map();
  for (const r of results) {
    if (r.failedPolls > 0 && r.outcome === null) violations.push(`player ${r.id}: ${r.failedPolls} polls failed`);
    for (const error of r.errors) violations.push(`player ${r.id}: ${error}`);
    if (r.joinStatus !== 201 && r.joinStatus !== 202) continue;
    if (r.vanishedAt !== 0) continue;
    if (r.outcome === null) violations.push(`player ${r.id} was lost: no outcome`);
    else if (r.outcome === 'cancelled' && !r.cancelAsked) violations.push(`player ${r.id} was cancelled without asking`);
    else if (r.outcome === 'expired' && r.doneAt - r.sentAt < DEFAULTS.maxWaitMs) {
      violations.push(`player ${r.id} expired after ${Math.round(r.doneAt - r.sentAt)} ms`);
    }
    if (r.outcome !== 'paired') continue;
    const peer = byId.get(r.peer);
    if (peer === undefined) {
      violations.push(`player ${r.id} was paired with ${r.peer}, who never joined`);
      continue;
    }
    if (peerOf.has(r.peer)) violations.push(`player ${r.peer} was paired with ${peerOf.get(r.peer)} and ${r.id}`);
    peerOf.set(r.peer, r.id);
    if (peer.vanishedAt !== 0) {
      // Within the grace period, a player gone may still be paired; later, not.
      if (r.sentAt > peer.vanishedAt + DEFAULTS.graceMs + LAG_MS) {
        violations.push(`player ${r.id} joined ${Math.round(r.sentAt - peer.vanishedAt)} ms after ${peer.id} ` +
          'went away, and was paired with it');
      }
      continue;
    }
    if (peer.outcome !== 'paired' || peer.peer !== r.id) {
      violations.push(`player ${r.id} was paired with ${r.peer}, who reports ${peer.outcome} ${peer.peer ?? ''}`);
    }
    if (r.index < peer.index) {
      // The searcher's window holds the gap; either may have searched.
      const gap = Math.abs(r.score - peer.score);
      const limit = Math.max(promisedWindow(r, r.doneAt - r.sentAt), promisedWindow(peer, peer.doneAt - peer.sentAt));
      if (gap > limit) violations.push(`players ${r.id} and ${peer.id} were paired ${gap} apart, beyond ${limit}`);
      if (r.region !== peer.region) violations.push(`players ${r.id} and ${peer.id} were paired across regions`);
    }
  }
  return violations;
}

function report(args, results, steps) {
  const lines = [
    'step  rate/s  joins  accepted  shed  refused  join p50 ms  join p99 ms  answer p99 ms  service CPU  RSS MiB',
  ];
  args.rates.forEach((rate, step) => {
    const mine = results.filter((r) => r.step === step);
    const accepted = mine.filter((r) => r.joinStatus === 201 || r.joinStatus === 202);
    const shed = mine.filter((r) => r.joinStatus === 503);
    const latencies = accepted.map((r) => r.answeredAt - r.at).sort((a, b) => a - b);
    const answered = mine.filter((r) => r.joinStatus !== 0).map((r) => r.answeredAt - r.at).sort((a, b) => a - b);
    const u = steps[step];
    const cpu = u === null ? '-' : `${Math.round((100 * u.cpu) / args.seconds)}%`;
    const rss = u === null ? '-' : (u.rss / 2 ** 20).toFixed(0);
    lines.push([
      String(step + 1).padEnd(4), String(rate).padStart(6), String(mine.length).padStart(6),
      String(accepted.length).padStart(9), String(shed.length).padStart(5),
      String(mine.length - accepted.length - shed.length).padStart(8),
      percentile(latencies, 0.5).toFixed(1).padStart(12), percentile(latencies, 0.99).toFixed(1).padStart(12),
      percentile(answered, 0.99).toFixed(1).padStart(14), cpu.padStart(12), rss.padStart(8),
    ].join(' '));
  });
  const count = (outcome) => results.filter((r) => r.outcome === outcome && r.vanishedAt === 0).length;
  const gone = new Set(results.filter((r) => r.vanishedAt !== 0).map((r) => r.id));
  const waits = results.filter((r) => r.outcome === 'paired').map((r) => r.doneAt - r.sentAt).sort((a, b) => a - b);
  lines.push(`players ${results.length}: paired ${count('paired')}, expired ${count('expired')}, ` +
    `cancelled ${count('cancelled')}, went away ${gone.size} (paired with one of them before its ` +
    `grace period ran out: ${results.filter((r) => gone.has(r.peer)).length}); wait to pairing p50 ${percentile(waits, 0.5).toFixed(0)} ms, ` +
    `p99 ${percentile(waits, 0.99).toFixed(0)} ms; polls retried after 429 or 503: ` +
    `${results.reduce((sum, r) => sum + r.retries, 0)}, after a failed connection: ` +
    `${results.reduce((sum, r) => sum + r.failedPolls, 0)}; requests sent again after a reset of an idle ` +
    `connection: ${results.reduce((sum, r) => sum + r.resent, 0)}`);
  return lines.join('\n');
}

async function main() {
  let args;
  try {
    args = readArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`http-load: ${err.message}\n`);
    process.exit(2);
  }
  const service = args.url === null ? await startService() : { child: null, url: args.url.replace(/\/$/, '') };
  const startAt = clock() + 500;
  const { players, end } = plan(args, startAt);
  const cancelAt = end + args.drainSeconds * 1000;
  const drainUntil = cancelAt + 5000;
  const deadline = setTimeout(() => {
    process.stderr.write('http-load: the run did not finish in time\n');
    process.exit(1);
  }, drainUntil - clock() + SLACK_MS);

  // Step boundaries: the service's CPU time and memory over each step.
  const steps = [];
  const pid = service.child?.pid;
  let last = pid === undefined ? null : usage(pid);
  const sampling = args.rates.map((_, step) => setTimeout(() => {
    const now = pid === undefined ? null : usage(pid);
    steps[step] = now === null || last === null ? null : { cpu: now.cpu - last.cpu, rss: now.rss };
    last = now;
  }, startAt + (step + 1) * args.seconds * 1000 - clock()));

  const shares = Array.from({ length: args.workers }, (_, w) => players.filter((p) => p.index % args.workers === w));
  const results = (await Promise.all(shares.map((share) => new Promise((resolve, reject) => {
    const worker = new Worker(__filename, {
      workerData: { url: service.url, players: share, addresses: args.addresses, drainUntil, cancelAt },
    });
    // Its players still polling a service that no longer answers are let go.
    worker.once('message', (results) => worker.terminate().then(() => resolve(results)));
    worker.once('error', reject);
  })))).flat().sort((a, b) => a.index - b.index);
  clearTimeout(deadline);
  sampling.forEach(clearTimeout);
  service.child?.kill('SIGTERM');

  const violations = check(results);
  if (args.ci) {
    const refused = results.filter((r) => ![201, 202, 503].includes(r.joinStatus));
    for (const r of refused.slice(0, 20)) violations.push(`player ${r.id}: join refused: ${r.joinError ?? r.joinStatus}`);
    if (refused.length > 20) violations.push(`and ${refused.length - 20} more joins refused`);
  }
  console.log(report(args, results, steps));
  if (violations.length === 0) {
    console.log('no violation: every pairing reached both players, nobody was paired twice, lost, ' +
      'or outside the window or region');
    return;
  }
  for (const violation of violations.slice(0, 50)) console.log(`violation: ${violation}`);
  console.log(`${violations.length} violations`);
  process.exitCode = 1;
}

if (isMainThread) main();
else runWorker(workerData).then((results) => parentPort.postMessage(results));
