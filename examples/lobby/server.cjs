'use strict';

// A WebSocket lobby: the page (index.html) finds its player a match through
// one queue with a ready check, and keeps its place while its socket
// reconnects. The app installs ws as its own dependency (npm install ws),
// and redis too for --redis (npm install redis).
//
// Run: node examples/lobby/server.cjs [--port 8080] [--host 127.0.0.1]
//        [--accept-ms 10000] [--away-ms 30000] [--sweep-ms 1000]
//        [--redis redis://127.0.0.1:6379 [--name lobby]]
//   --port 0 takes any free port. Prints "listening on http://HOST:PORT"
//   once it serves; SIGINT or SIGTERM closes it. Without --redis it runs on
//   a Queue of its own; with it, on a RedisQueue that processes started with
//   the same --redis and --name share.
//
// The protocol, one JSON object per message, is in README.md.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { randomBytes } = require('node:crypto');
const { parseArgs } = require('node:util');
const { WebSocketServer, WebSocket } = require('ws');
const { Queue } = require('pairlot');

const PORT = 8080;
const HOST = '127.0.0.1';
const ACCEPT_MS = 10_000;
const AWAY_MS = 30_000;
const SWEEP_MS = 1000;
const QUEUE_NAME = 'lobby';
const HEARTBEAT_MS = 15_000;      // a socket that has not answered a ping by the next one is gone
const MAX_MESSAGE_BYTES = 1024;
const MAX_NAME_LENGTH = 24;
const MAX_RATING = 5000;
const BASE_RANGE = 100;           // how far apart two ratings may be at first
const WIDEN_PER_S = 25;           // and further for every second waited
const MAX_RANGE = 1000;
const PAGE = fs.readFileSync(path.join(__dirname, 'index.html'));

const window = (waitedMs) => ({ range: Math.min(MAX_RANGE, BASE_RANGE + WIDEN_PER_S * Math.floor(waitedMs / 1000)) });

function checkPositiveInteger(value, name) {
  if (!Number.isSafeInteger(value) || value <= 0) {
    throw new RangeError(`options.${name} must be a positive integer of milliseconds; got ${value}`);
  }
}

function checkOptions({ port, host, acceptMs, awayMs, sweepMs, redis, name }) {
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw new RangeError(`options.port must be an integer from 0 to 65535; got ${port}`);
  }
  if (typeof host !== 'string' || host === '') throw new TypeError(`options.host must be a non-empty string; got ${host}`);
  checkPositiveInteger(acceptMs, 'acceptMs');
  checkPositiveInteger(awayMs, 'awayMs');
  checkPositiveInteger(sweepMs, 'sweepMs');
  if (redis !== null && typeof redis !== 'string') throw new TypeError(`options.redis must be a URL string or null; got ${redis}`);
  if (typeof name !== 'string' || name === '') throw new TypeError(`options.name must be a non-empty string; got ${name}`);
}

// A Queue of this process, or a RedisQueue shared with others.
async function openQueue({ acceptMs, awayMs, sweepMs, redis, name }) {
  if (redis === null) return { queue: new Queue({ window, acceptMs, awayMs, sweepIntervalMs: sweepMs }), client: null };
  const { createClient } = require('redis');
  const { RedisQueue } = require('pairlot/redis');
  const client = createClient({ url: redis });
  client.on('error', (error) => console.error(`redis: ${error.message}`));
  await client.connect();
  return { queue: new RedisQueue({ client, name, window, acceptMs, awayMs, sweepIntervalMs: sweepMs }), client };
}

// The message a page sent, or an error naming what is wrong with it.
function readMessage(data) {
  let message;
  try {
    message = JSON.parse(String(data));
  } catch {
    throw new TypeError('a message must be JSON');
  }
  if (message === null || typeof message !== 'object' || typeof message.type !== 'string') {
    throw new TypeError('a message must be an object with a string "type"');
  }
  return message;
}

function readSearch({ name, rating }) {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  if (trimmed === '' || trimmed.length > MAX_NAME_LENGTH) {
    throw new RangeError(`the name must be 1 to ${MAX_NAME_LENGTH} characters`);
  }
  if (!Number.isInteger(rating) || rating < 0 || rating > MAX_RATING) {
    throw new RangeError(`the rating must be a whole number from 0 to ${MAX_RATING}`);
  }
  return { name: trimmed, rating };
}

// Starts the lobby; resolves { url, close() } once it serves.
async function startLobby({
  port = PORT, host = HOST, acceptMs = ACCEPT_MS, awayMs = AWAY_MS, sweepMs = SWEEP_MS, redis = null, name = QUEUE_NAME,
} = {}) {
  checkOptions({ port, host, acceptMs, awayMs, sweepMs, redis, name });
  const { queue, client } = await openQueue({ acceptMs, awayMs, sweepMs, redis, name });

  // A player's session, by the token its page keeps in sessionStorage:
  // { token, name, rating, socket, player, turns }. player is the
  // participant while it is in the queue: { id: token, score, data: { name }, session }.
  const sessions = new Map();

  const send = (session, message) => {
    if (session.socket?.readyState === WebSocket.OPEN) session.socket.send(JSON.stringify(message));
  };

  // A session's steps run one after another: a RedisQueue's calls are
  // async, and a pause must not overtake the join before it.
  const inTurn = (session, step) => {
    session.turns = session.turns.then(step).catch((error) => send(session, { type: 'error', message: error.message }));
  };

  const ended = (session, player) => {
    if (session.player !== player) return;
    session.player = null;
    if (session.socket === null) sessions.delete(session.token);
  };

  // A Queue emits 'propose' and 'pair' once for both; a RedisQueue once for
  // each participant, in the process that joined it.
  const toEach = (handler) => (client === null ? (a, b) => { handler(a, b); handler(b, a); } : handler);
  queue.on('propose', toEach((mine, peer) => {
    send(mine.session, { type: 'propose', opponent: peer.data.name, acceptWithinMs: acceptMs });
  }));
  queue.on('pair', toEach((mine, peer) => {
    ended(mine.session, mine);
    send(mine.session, { type: 'match', opponent: peer.data.name });
  }));
  queue.on('requeue', (mine, reason, { waitedMs }) => send(mine.session, { type: 'requeue', reason, waitedMs }));
  queue.on('expire', (mine, reason) => {
    ended(mine.session, mine);
    send(mine.session, { type: 'out', reason });
  });

  async function find(session, message) {
    if (session.player !== null) throw new Error('already searching');
    const { name: playerName, rating } = readSearch(message);
    Object.assign(session, { name: playerName, rating });
    const player = { id: session.token, score: rating, data: { name: playerName }, session };
    session.player = player;
    // Before the join, which may propose at once.
    send(session, { type: 'searching', token: session.token, waitedMs: 0 });
    try {
      await queue.join(player);
    } catch (error) {
      session.player = null;
      throw error;
    }
  }

  // The socket is going: its player keeps its place, away, until it comes
  // back or awayMs passes ('expire' with 'away').
  async function away(session) {
    session.socket = null;
    if (session.player === null) {
      sessions.delete(session.token);
      return;
    }
    await queue.pause(session.player.id);
  }

  // The same player on a new socket: a reload, a dropped connection, a
  // second tab (which takes over from the first).
  async function reconnect(session, socket) {
    if (socket.readyState !== WebSocket.OPEN) return; // gone before its turn: nothing changes
    const old = session.socket;
    session.socket = socket;
    if (old !== null) {
      // The page on the old socket may be showing a proposal that this one
      // has never seen: the player drops out of it, as a player away does.
      old.terminate();
      if (session.player !== null) await queue.pause(session.player.id);
    }
    const status = session.player === null ? undefined : queue.status(session.player.id);
    if (status === undefined) {
      send(session, { type: 'idle', name: session.name, rating: session.rating });
      return;
    }
    send(session, { type: 'searching', token: session.token, waitedMs: Math.round(status.waitedMs) });
    if (status.state === 'away') await queue.resume(session.player.id);
  }

  async function answer(session, socket, type) {
    const { player } = session;
    if (player === null) return;
    // Only an open socket's accept counts: one that is closing is a player going.
    if (type === 'accept' && socket.readyState === WebSocket.OPEN && await queue.accept(player.id)) {
      if (queue.status(player.id)?.state === 'held') send(session, { type: 'accepted' });
    } else if (type === 'decline' && await queue.decline(player.id)) {
      ended(session, player);
      send(session, { type: 'out', reason: 'declined' });
    } else if (type === 'cancel' && await queue.leave(player.id)) {
      ended(session, player);
      send(session, { type: 'out', reason: 'cancelled' });
    }
  }

  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://lobby');
    if (request.method === 'GET' && (pathname === '/' || pathname === '/index.html')) {
      response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      response.end(PAGE);
    } else {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
    }
  });
  const sockets = new WebSocketServer({ server, path: '/ws', maxPayload: MAX_MESSAGE_BYTES });
  const unanswered = new WeakSet();

  sockets.on('connection', (socket) => {
    let session = null;
    // The first sign of a closing socket, from its 'close' or from a message
    // read after it began closing.
    const closing = () => {
      if (session?.socket === socket) inTurn(session, () => (session.socket === socket ? away(session) : undefined));
    };
    const receive = (data) => {
      const message = readMessage(data);
      if (message.type === 'find' && session === null) {
        const token = randomBytes(16).toString('base64url');
        session = { token, name: '', rating: 0, socket, player: null, turns: Promise.resolve() };
        sessions.set(session.token, session);
      }
      if (message.type === 'hello' && session === null) {
        const known = sessions.get(message.token);
        if (known === undefined) {
          socket.send(JSON.stringify({ type: 'idle' }));
          return;
        }
        session = known;
        inTurn(session, () => reconnect(known, socket));
        return;
      }
      if (message.type === 'hello') throw new Error('this socket has a player already');
      if (session === null || session.socket !== socket) throw new Error('no player on this socket: send "find" or "hello" first');
      if (message.type === 'find') inTurn(session, () => find(session, message));
      else if (['accept', 'decline', 'cancel'].includes(message.type)) inTurn(session, () => answer(session, socket, message.type));
      else throw new TypeError(`unknown message type ${JSON.stringify(message.type).slice(0, 40)}`);
    };
    socket.on('message', (data) => {
      // Read the rest of what came with it first: ws emits a message before
      // it parses a close frame that arrived in the same chunk, and a
      // message of a closing socket does not count.
      setImmediate(() => {
        if (socket.readyState !== WebSocket.OPEN) {
          closing();
          return;
        }
        try {
          receive(data);
        } catch (error) {
          socket.send(JSON.stringify({ type: 'error', message: error.message }));
        }
      });
    });
    socket.on('pong', () => unanswered.delete(socket));
    socket.on('close', closing);
    socket.on('error', () => socket.terminate());
  });

  const heartbeat = setInterval(() => {
    for (const socket of sockets.clients) {
      if (unanswered.has(socket)) {
        socket.terminate();
      } else {
        unanswered.add(socket);
        socket.ping();
      }
    }
  }, HEARTBEAT_MS);

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const address = server.address();
  const url = `http://${address.family === 'IPv6' ? `[${address.address}]` : address.address}:${address.port}`;

  async function close() {
    clearInterval(heartbeat);
    sockets.close();
    for (const socket of sockets.clients) socket.terminate();
    await queue.close();
    await client?.close();
    server.closeAllConnections();
    await new Promise((resolve) => { server.close(resolve); });
  }

  return { url, close };
}

function main() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string' }, host: { type: 'string' }, 'accept-ms': { type: 'string' }, 'away-ms': { type: 'string' },
      'sweep-ms': { type: 'string' }, redis: { type: 'string' }, name: { type: 'string' },
    },
  });
  const number = (text) => (text === undefined ? undefined : Number(text));
  startLobby({
    port: number(values.port),
    host: values.host,
    acceptMs: number(values['accept-ms']),
    awayMs: number(values['away-ms']),
    sweepMs: number(values['sweep-ms']),
    redis: values.redis,
    name: values.name,
  }).then((lobby) => {
    console.log(`listening on ${lobby.url}`);
    const stop = () => lobby.close().catch((error) => {
      console.error(error);
      process.exitCode = 1;
    });
    process.once('SIGINT', stop);
    process.once('SIGTERM', stop);
  }, (error) => {
    console.error(error.message);
    process.exitCode = 2;
  });
}

if (require.main === module) main();

module.exports = { startLobby };
