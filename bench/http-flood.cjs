'use strict';

// A flood of pipelined requests that are never read, against
// examples/http-queue.cjs or against a bare node:http server that cuts such
// connections at their first request, on loopback only. Meanwhile a good
// client asks for /metrics on a connection of its own every --every-ms. It
// reports the server's resident memory before, at its peak and after, the
// good client's latency, and how many flood connections the server holds as
// the flood ends and some time after.
//
//   node bench/http-flood.cjs [--server example|bare] [--connections 100]
//                             [--batches 8] [--batch 1000] [--gap-ms 200]
//                             [--every-ms 50] [--settle-seconds 15]
//
// Each flood connection, from 127.0.0.2, sends --batches batches of --batch
// `GET /metrics` --gap-ms apart and reads nothing; the good client is
// 127.0.0.1. --settle-seconds after the flood, the connections the server
// still holds are counted again from /proc.

const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const SERVICE = path.join(__dirname, '..', 'examples', 'http-queue.cjs');
const FLOOD_ADDRESS = '127.0.0.2';
const GOOD_ADDRESS = '127.0.0.1';
const SAMPLE_MS = 100;                 // how often the server's memory is read
const REQUEST = 'GET /metrics HTTP/1.1\r\nHost: flood\r\n\r\n';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readArgs(argv) {
  const args = {
    server: 'example', connections: 100, batches: 8, batch: 1000, gapMs: 200, everyMs: 50, settleSeconds: 15,
  };
  const names = {
    '--connections': 'connections', '--batches': 'batches', '--batch': 'batch', '--gap-ms': 'gapMs',
    '--every-ms': 'everyMs', '--settle-seconds': 'settleSeconds',
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    const value = argv[++i];
    if (flag === '--server') {
      if (value !== 'example' && value !== 'bare') throw new Error('--server is example or bare');
      args.server = value;
    } else if (names[flag] !== undefined) {
      const n = Number(value);
      if (!Number.isSafeInteger(n) || n <= 0) throw new Error(`${flag} needs a positive integer`);
      args[names[flag]] = n;
    } else {
      throw new Error(`unknown argument ${flag}`);
    }
  }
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

async function main() {
  let args;
  try {
    args = readArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`http-flood: ${err.message}\n`);
    process.exit(2);
  }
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

if (process.argv[2] === '--serve-bare') serveBare();
else main();
