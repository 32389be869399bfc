'use strict';

// Floods from one address against examples/http-queue.cjs, on loopback only.
//
// --flood unread (the default): pipelined requests that are never read,
// against the example or against a bare node:http server that cuts such
// connections at their first request. Meanwhile a good client asks for
// /metrics on a connection of its own every --every-ms. It reports the
// server's resident memory before, at its peak and after, the good client's
// latency, and how many flood connections the server holds as the flood
// ends and some time after.
//
//   node bench/http-flood.cjs [--server example|bare] [--connections 100]
//                             [--batches 8] [--batch 1000] [--gap-ms 200]
//                             [--every-ms 50] [--settle-seconds 15]
//
// Each flood connection, from 127.0.0.2, sends --batches batches of --batch
// `GET /metrics` --gap-ms apart and reads nothing; the good client is
// 127.0.0.1. --settle-seconds after the flood, the connections the server
// still holds are counted again from /proc.
//
// --flood greedy: a client that reads every answer but keeps --in-flight
// requests in flight at all times, spread over --connections kept-alive
// connections (1 by default), from a worker thread; a connection that
// closes is opened again at once. --request says what it asks: `unknown`
// (GET /participants/nobody), `metrics` (GET /metrics) or `headers` (a GET
// with headers too large, answered 431 on a connection that then closes).
// After a second of it, --good addresses (127.0.0.3 and on) each join at
// --join-rate a second for --seconds, on schedule whatever the answers,
// with joins that pair with one another. It reports, for each of --runs
// runs on a new service, the share of the good joins accepted, shed (503)
// and otherwise refused, their latency, the flood's answers and connections
// a second, and the service's CPU time as a share of one core while the good
// clients join.
//
//   node bench/http-flood.cjs --flood greedy [--request unknown|metrics|headers]
//                             [--in-flight 16] [--connections 1] [--good 4]
//                             [--join-rate 200] [--seconds 10] [--runs 1]

const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { performance } = require('node:perf_hooks');

const SERVICE = path.join(__dirname, '..', 'examples', 'http-queue.cjs');
const FLOOD_ADDRESS = '127.0.0.2';
const GOOD_ADDRESS = '127.0.0.1';
const SAMPLE_MS = 100;                 // how often the server's memory is read
const REQUEST = 'GET /metrics HTTP/1.1\r\nHost: flood\r\n\r\n';
const GREEDY_REQUESTS = {
  unknown: 'GET /participants/nobody HTTP/1.1\r\nHost: flood\r\n\r\n',
  metrics: REQUEST,
  // Beyond Node.js's 16 KiB of headers.
  headers: `GET /participants/nobody HTTP/1.1\r\nHost: flood\r\nX-Pad: ${'x'.repeat(20_000)}\r\n\r\n`,
};
const GOOD_FIRST_ADDRESS = 3;          // the good addresses are 127.0.0.3 and on
const WARM_MS = 1000;                  // of flood before the good clients start
const TICK_MS = 1;                     // how often the good clients send the joins now due
const ANSWER = /HTTP\/1\.1 \d{3} /g;
const CLOCK_TICKS = 100;               // of /proc/<pid>/stat, the Linux USER_HZ

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readArgs(argv) {
  const args = {
    flood: 'unread', server: 'example', connections: null, batches: 8, batch: 1000, gapMs: 200, everyMs: 50,
    settleSeconds: 15, request: 'unknown', inFlight: 16, good: 4, joinRate: 200, seconds: 10, runs: 1,
  };
  const names = {
    '--connections': 'connections', '--batches': 'batches', '--batch': 'batch', '--gap-ms': 'gapMs',
    '--every-ms': 'everyMs', '--settle-seconds': 'settleSeconds', '--in-flight': 'inFlight', '--good': 'good',
    '--join-rate': 'joinRate', '--seconds': 'seconds', '--runs': 'runs',
  };
  const choices = { '--flood': ['flood', ['unread', 'greedy']], '--server': ['server', ['example', 'bare']],
    '--request': ['request', Object.keys(GREEDY_REQUESTS)] };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    const value = argv[++i];
    if (choices[flag] !== undefined) {
      const [name, allowed] = choices[flag];
      if (!allowed.includes(value)) throw new Error(`${flag} is one of ${allowed.join(', ')}`);
      args[name] = value;
    } else if (names[flag] !== undefined) {
      const n = Number(value);
      if (!Number.isSafeInteger(n) || n <= 0) throw new Error(`${flag} needs a positive integer`);
      args[names[flag]] = n;
    } else {
      throw new Error(`unknown argument ${flag}`);
    }
  }
  args.connections ??= args.flood === 'greedy' ? 1 : 100;
  if (args.flood === 'greedy' && args.server !== 'example') throw new Error('--flood greedy runs against the example');
  if (args.good > 250 - GOOD_FIRST_ADDRESS) throw new Error('--good is at most 247');
  return args;
}

// The bare server: a flood connection is cut at its first request, anyone
// else gets a short answer.
function serveBare() {
  const server = http.createServer((req, res) => {
    if (req.socket.remoteAddress === FLOOD_ADDRESS) return req.socket.destroy();
    res.end('ok\n');
  });
  server.listen(0, '127.0.0.1', () => console.log(`listening on http://127.0.0.1:${server.address().port}`));
}

function startServer(kind) {
  const argv = kind === 'bare' ? [__filename, '--serve-bare'] : [SERVICE, '0'];
  const child = spawn(process.execPath, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.once('exit', (code) => reject(new Error(`the server exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const port = /(?:matchmaking|listening) on http:\/\/127\.0\.0\.1:(\d+)/.exec(out)?.[1];
      if (port !== undefined) resolve({ child, port: Number(port) });
    });
  });
}

// The CPU time a process has used, in seconds, from /proc.
const cpuSeconds = (pid) => fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  .slice(11, 13).reduce((sum, ticks) => sum + Number(ticks), 0) / CLOCK_TICKS;

const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// The TCP connections a process holds to a peer at `address`, from /proc.
function connectionsFrom(pid, address) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    const link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`, { throwIfNoEntry: false });
    const inode = /^socket:\[(\d+)\]$/.exec(link ?? '')?.[1];
    if (inode !== undefined) inodes.add(inode);
  }
  const hex = address.split('.').reverse().map((part) => Number(part).toString(16).padStart(2, '0')).join('').toUpperCase();
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .filter((line) => {
      const fields = line.trim().split(/\s+/);
      return fields.length > 9 && fields[2].startsWith(`${hex}:`) && inodes.has(fields[9]);
    }).length;
}

function percentile(sorted, p) {
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

// One flood connection: its batches, then it waits to be cut or let go.
async function flood(port, args) {
  const socket = net.connect({ port, host: '127.0.0.1', localAddress: FLOOD_ADDRESS });
  socket.pause();
  socket.on('error', () => {});
  await new Promise((resolve) => socket.once('connect', resolve));
  const batch = REQUEST.repeat(args.batch);
  for (let b = 0; b < args.batches && !socket.destroyed; b++) {
    socket.write(batch);
    await sleep(args.gapMs);
  }
  return socket;
}

// The good client's requests, each on a new connection, every everyMs until stopped.
function goodClient(port, everyMs) {
  const latencies = [];
  let failures = 0;
  const timer = setInterval(() => {
    const start = performance.now();
    const req = http.get({ port, host: '127.0.0.1', path: '/metrics', localAddress: GOOD_ADDRESS, agent: false }, (res) => {
      res.resume();
      res.on('end', () => latencies.push(performance.now() - start));
    });
    req.on('error', () => { failures++; });
  }, everyMs);
  return { stop: () => clearInterval(timer), latencies, failures: () => failures };
}

async function unreadFlood(args) {
  const { child, port } = await startServer(args.server);
  await sleep(500);
  const before = rss(child.pid);
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rss(child.pid)); }, SAMPLE_MS);
  const good = goodClient(port, args.everyMs);
  const start = performance.now();
  const sockets = await Promise.all(Array.from({ length: args.connections }, () => flood(port, args)));
  const floodMs = performance.now() - start;
  const heldAtEnd = connectionsFrom(child.pid, FLOOD_ADDRESS);
  await sleep(1000);
  good.stop();
  await sleep(args.settleSeconds * 1000);
  clearInterval(sampler);
  const after = rss(child.pid);
  const held = connectionsFrom(child.pid, FLOOD_ADDRESS);
  for (const socket of sockets) socket.destroy();
  child.kill('SIGTERM');

  const mib = (bytes) => (bytes / 2 ** 20).toFixed(0);
  const sorted = good.latencies.sort((a, b) => a - b);
  console.log(`server ${args.server}: ${args.connections} connections x ${args.batches} batches of ${args.batch}, ` +
    `${args.gapMs} ms apart, sent in ${(floodMs / 1000).toFixed(1)} s`);
  console.log(`RSS MiB: before ${mib(before)}, peak ${mib(peak)} (+${mib(peak - before)}), ` +
    `${args.settleSeconds} s after ${mib(after)}`);
  console.log(`good client: ${sorted.length} answers, p50 ${percentile(sorted, 0.5).toFixed(1)} ms, ` +
    `p99 ${percentile(sorted, 0.99).toFixed(1)} ms, max ${sorted.at(-1)?.toFixed(1)} ms, ${good.failures()} failed`);
  console.log(`flood connections held by the server: ${heldAtEnd} as the flood ends, ` +
    `${held} ${args.settleSeconds} s later`);
}

// --- the greedy flood ---------------------------------------------------

// In the worker: keeps inFlight requests in flight over `connections`
// connections until told to stop, each opened again at once when it closes;
// posts { answers, connections } at the end.
function greedyWorker({ port, request, inFlight, connections }) {
  let answers = 0;
  let opened = 0;
  let stopped = false;
  const sockets = new Set();
  const open = (share) => {
    opened++;
    const socket = net.connect({ port, host: '127.0.0.1', localAddress: FLOOD_ADDRESS });
    sockets.add(socket);
    socket.setEncoding('latin1');
    socket.on('error', () => {});
    socket.once('connect', () => socket.write(request.repeat(share)));
    let tail = '';
    socket.on('data', (chunk) => {
      // An answer's status line may be cut between two reads.
      const text = tail + chunk;
      const n = text.match(ANSWER)?.length ?? 0;
      tail = text.slice(-16).replace(/^.*HTTP\/1\.1 \d{3} /s, '');
      answers += n;
      if (n > 0 && !socket.destroyed) socket.write(request.repeat(n));
    });
    socket.once('close', () => {
      sockets.delete(socket);
      if (!stopped) open(share);
    });
  };
  for (let c = 0; c < connections; c++) {
    open(Math.floor(inFlight / connections) + (c < inFlight % connections ? 1 : 0));
  }
  parentPort.once('message', () => {
    stopped = true;
    for (const socket of sockets) socket.destroy();
    parentPort.postMessage({ answers, connections: opened });
  });
}

// The good addresses' joins, each at joinRate a second for `seconds`;
// resolves to their answers, { status, ms } with status 0 for a failure.
async function goodJoins(port, args) {
  const agents = Array.from({ length: args.good }, (_, a) => new http.Agent({
    keepAlive: true, maxSockets: Infinity, localAddress: `127.0.0.${GOOD_FIRST_ADDRESS + a}`,
  }));
  const total = Math.round(args.joinRate * args.seconds);
  const start = performance.now();
  const answers = [];
  const join = (agent, id, at) => new Promise((resolve) => {
    const body = JSON.stringify({ id, score: '1500', window: 0, tags: [] });
    const req = http.request({ port, host: '127.0.0.1', path: '/participants', method: 'POST', agent,
      headers: { 'content-type': 'application/json', 'content-length': body.length } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, ms: performance.now() - at }));
    });
    req.on('error', () => resolve({ status: 0, ms: performance.now() - at }));
    req.end(body);
  });
  const sent = [];
  let next = 0;
  while (next < total) {
    const due = Math.min(total, Math.floor(((performance.now() - start) * args.joinRate) / 1000) + 1);
    for (; next < due; next++) {
      const at = start + (next * 1000) / args.joinRate;
      agents.forEach((agent, a) => sent.push(join(agent, `${a}-${next}`, at).then((answer) => answers.push(answer))));
    }
    await sleep(TICK_MS);
  }
  await Promise.all(sent);
  for (const agent of agents) agent.destroy();
  return answers;
}

async function greedyRun(args) {
  const { child, port } = await startServer('example');
  await sleep(500);
  const worker = new Worker(__filename, {
    workerData: { port, request: GREEDY_REQUESTS[args.request], inFlight: args.inFlight, connections: args.connections },
  });
  const floodStart = performance.now();
  await sleep(WARM_MS);
  const [cpuBefore, joinsStart] = [cpuSeconds(child.pid), performance.now()];
  const answers = await goodJoins(port, args);
  const cpu = (cpuSeconds(child.pid) - cpuBefore) / ((performance.now() - joinsStart) / 1000);
  const done = new Promise((resolve) => worker.once('message', resolve));
  worker.postMessage('stop');
  const flood = await done;
  const floodSeconds = (performance.now() - floodStart) / 1000;
  await worker.terminate();
  child.kill('SIGTERM');
  const count = (test) => answers.filter(({ status }) => test(status)).length;
  const accepted = answers.filter(({ status }) => status === 201 || status === 202).map(({ ms }) => ms).sort((a, b) => a - b);
  return {
    accepted: accepted.length / answers.length,
    shed: count((status) => status === 503) / answers.length,
    other: count((status) => ![201, 202, 503].includes(status)) / answers.length,
    p50: percentile(accepted, 0.5),
    p99: percentile(accepted, 0.99),
    floodAnswers: flood.answers / floodSeconds,
    floodConnections: flood.connections / floodSeconds,
    cpu,
  };
}

async function greedyFlood(args) {
  console.log(`greedy ${args.request}: ${args.inFlight} in flight on ${args.connections} connection(s) from ` +
    `${FLOOD_ADDRESS}; ${args.good} good addresses joining at ${args.joinRate}/s each for ${args.seconds} s`);
  const percent = (share) => `${(100 * share).toFixed(1)}%`;
  const runs = [];
  for (let run = 1; run <= args.runs; run++) {
    const r = await greedyRun(args);
    runs.push(r);
    console.log(`run ${run}: good joins accepted ${percent(r.accepted)}, shed ${percent(r.shed)}, ` +
      `other ${percent(r.other)}; accepted p50 ${r.p50.toFixed(1)} ms, p99 ${r.p99.toFixed(1)} ms; ` +
      `flood ${Math.round(r.floodAnswers)} answers/s, ${Math.round(r.floodConnections)} connections/s; ` +
      `service CPU ${percent(r.cpu)} of a core`);
  }
  if (runs.length > 1) {
    const shares = runs.map((r) => r.accepted);
    console.log(`accepted over ${runs.length} runs: ${percent(Math.min(...shares))} to ${percent(Math.max(...shares))}`);
  }
}

async function main() {
  let args;
  try {
    args = readArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`http-flood: ${err.message}\n`);
    process.exit(2);
  }
  await (args.flood === 'greedy' ? greedyFlood(args) : unreadFlood(args));
}

if (!isMainThread) greedyWorker(workerData);
else if (process.argv[2] === '--serve-bare') serveBare();
else main();
