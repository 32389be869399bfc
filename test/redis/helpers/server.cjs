'use strict';

// Starts redis-server on a free loopback port with a temp dir of its own, and
// stops it by its PID. Without redis-server on PATH the tests skip, except
// on CI, where that is a failure.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { createClient, createCluster } = require('redis');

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
// the data. With cluster, it is a node of a cluster with no slots yet, its
// bus on busPort.
async function startRedis({ aof = false, port: fixed, cluster = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-redis-'));
  const port = fixed ?? await freePort();
  const busPort = cluster ? await freePort() : null;
  const clients = [];
  let child = null;
  const launch = async () => {
    const clusterArgs = cluster ? ['--cluster-enabled', 'yes', '--cluster-port', String(busPort)] : [];
    child = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '',
      '--appendonly', aof ? 'yes' : 'no', '--dir', dir, ...clusterArgs], { stdio: 'ignore' });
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
    busPort,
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

// A redis-server for the tests of one file, started before them and
// stopped after, with an admin client: { redis, admin, send(...args) },
// filled in once the server is up.
function redisForFile(test) {
  const shared = { redis: null, admin: null, send: (...args) => shared.admin.sendCommand(args.map(String)) };
  test.before(async () => {
    if (needsRedis().skip !== undefined) return;
    shared.redis = await startRedis();
    shared.admin = await shared.redis.client();
  });
  test.after(() => shared.redis?.stop());
  return shared;
}

const SLOTS = 16384;

// A cluster of `count` masters, each a redis-server of its own with an
// equal share of the slots: { nodes, nodeOf(key), client(), stop() }, where
// client() is a connected cluster client of the redis package.
async function startCluster(count) {
  const nodes = await Promise.all(Array.from({ length: count }, () => startRedis({ cluster: true })));
  const admins = await Promise.all(nodes.map((node) => node.client()));
  const firstSlot = (i) => Math.floor((i * SLOTS) / count);
  for (const [i, admin] of admins.entries()) {
    await admin.sendCommand(['CLUSTER', 'ADDSLOTSRANGE', String(firstSlot(i)), String(firstSlot(i + 1) - 1)]);
    if (i > 0) await admin.sendCommand(['CLUSTER', 'MEET', '127.0.0.1', String(nodes[0].port), String(nodes[0].busPort)]);
  }
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (const admin of admins) {
    for (;;) {
      const info = await admin.sendCommand(['CLUSTER', 'INFO']);
      if (info.includes('cluster_state:ok') && info.includes(`cluster_known_nodes:${count}`)) break;
      if (Date.now() > deadline) throw new Error(`the cluster did not form: ${info}`);
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
  }
  const clients = [];
  return {
    nodes,
    async nodeOf(key) {
      const slot = await admins[0].sendCommand(['CLUSTER', 'KEYSLOT', key]);
      return nodes.findIndex((_, i) => slot < firstSlot(i + 1));
    },
    async client() {
      const client = createCluster({ rootNodes: nodes.map((node) => ({ url: node.url })) });
      client.on('error', () => {});
      clients.push(client);
      await client.connect();
      return client;
    },
    async stop() {
      for (const client of clients) client.destroy();
      for (const node of nodes) await node.stop();
    },
  };
}

module.exports = { startRedis, startCluster, needsRedis, freePort, redisForFile };
