'use strict';

// Starts redis-server on a free loopback port with a temp dir of its own, and
// stops it by its PID. Without redis-server on PATH the tests skip, except
// on CI, where that is a failure.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { createClient } = require('redis');

const START_TIMEOUT_MS = 20000;

function findServer() {
  const found = spawnSync('redis-server', ['--version'], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout : null;
}

const version = findServer();

// The options of node:test's test() for a suite that needs redis-server.
function needsRedis() {
  if (version !== null) return {};
  if (process.env.CI === 'true') throw new Error('redis-server is not on PATH; CI must have it (scripts/setup.sh installs it)');
  return { skip: 'redis-server is not on PATH (apt-get install redis-server)' };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPing(port, child) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`redis-server exited with ${child.exitCode}`);
    const client = createClient({ socket: { host: '127.0.0.1', port, reconnectStrategy: false } });
    client.on('error', () => {});
    try {
      await client.connect();
      await client.sendCommand(['PING']);
      client.destroy();
      return;
    } catch (error) {
      client.destroy();
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
  }
}

// A redis-server of its own: { port, url, client(), stop(), restart() }.
// With aof, it logs every write (appendfsync everysec) and a restart keeps
// the data.
async function startRedis({ aof = false, port: fixed } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-redis-'));
  const port = fixed ?? await freePort();
  const clients = [];
  let child = null;
  const launch = async () => {
    child = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '',
      '--appendonly', aof ? 'yes' : 'no', '--dir', dir], { stdio: 'ignore' });
    await waitForPing(port, child);
  };
  const halt = async (signal) => {
    if (child === null || child.exitCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    process.kill(child.pid, signal);
    await exited;
  };
  await launch();
  return {
    port,
    url: `redis://127.0.0.1:${port}`,
    get pid() { return child.pid; },
    // A connected client; stop() closes it.
    async client(options = {}) {
      const client = createClient({ url: `redis://127.0.0.1:${port}`, ...options });
      client.on('error', () => {});
      clients.push(client);
      await client.connect();
      return client;
    },
    // A restart: a graceful stop (which flushes the AOF) and a start on the same port.
    async restart({ signal = 'SIGTERM' } = {}) {
      await halt(signal);
      await launch();
    },
    async stop() {
      for (const client of clients) client.destroy();
      await halt('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startRedis, needsRedis, freePort };
