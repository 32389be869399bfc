'use strict';

// A small matchmaking service on node:http alone, around one Queue.
//
//   POST   /participants      {"id": "42", "score": "1500", "window": 50,
//                              "tags": ["eu"], "blockedTags": ["cheater"]}
//          201 {"id", "status": "paired", "peer"} or 202 {"id", "status": "waiting"}
//   GET    /participants/42   long poll: answers once 42 is paired, cancelled or
//                             expired, or with "waiting" after LONG_POLL_MS
//   DELETE /participants/42   200 {"status": "cancelled"}, or 409 when already paired
//   GET    /metrics           queue.stats() in the Prometheus text format
//
// While a participant waits, the queue searches again every WIDEN_EVERY_MS with
// its window widened by WIDEN_STEP, up to WIDEN_MAX; after MAX_WAIT_MS it
// expires. A participant with no open poll for GRACE_MS is cancelled. An
// outcome stays readable for RESULT_KEEP_MS, after which the id may join
// again. Polls and waiting participants are bounded per id, per client
// address and in all; requests by timeouts, connections by a cap. SIGINT and
// SIGTERM answer the open long polls and every later request with 503, then
// exit once every answer is sent.
//
// Run: node examples/http-queue.cjs [port]   (port 0 or none: any free port)

const http = require('node:http');
const { performance } = require('node:perf_hooks');
const { Queue } = require('pairlot');

const MAX_BODY_BYTES = 4096;
const MAX_WAITING_POLLS = 9000;        // long polls held open at once
const MAX_POLLS_PER_ID = 2;            // so that one id cannot hold them all
const MAX_POLLS_PER_CLIENT = 200;      // nor one client address
const MAX_WAITING_PER_CLIENT = 200;    // participants waiting that one address joined
const MAX_PARTICIPANTS = 200_000;      // waiting plus outcomes kept
const MAX_CONNECTIONS = 10_000;        // keep it below the file descriptor limit (ulimit -n)
const MAX_TAGS = 16;                   // in each of tags and blockedTags
const MAX_TAG_LENGTH = 64;
const LONG_POLL_MS = 25_000;
const GRACE_MS = 10_000;               // waiting with no open poll for this long: cancelled
const WIDEN_EVERY_MS = 1000;
const WIDEN_STEP = 25;
const WIDEN_MAX = 500;                 // also the largest window a participant may ask for
const MAX_WAIT_MS = 120_000;
const RESULT_KEEP_MS = 20_000;
const HEADERS_TIMEOUT_MS = 5000;       // from connecting to the end of the request's headers
const REQUEST_TIMEOUT_MS = 10_000;     // to the end of the request's body
const IDLE_TIMEOUT_MS = 5000;          // between requests on a kept-alive connection
const TIMEOUT_CHECK_MS = 1000;         // how often the server looks for timed-out requests
const LINGER_MS = 2000;                // reading what follows a malformed request
const SHUTDOWN_GRACE_MS = 5000;        // then connections still open are cut
const HOST = '127.0.0.1';
const JOIN_FIELDS = new Set(['id', 'score', 'window', 'tags', 'blockedTags']);

// The defaults of startQueue()'s options.
const DEFAULTS = Object.freeze({
  port: 0,
  host: HOST,
  maxBodyBytes: MAX_BODY_BYTES,
  maxWaitingPolls: MAX_WAITING_POLLS,
  maxPollsPerId: MAX_POLLS_PER_ID,
  maxPollsPerClient: MAX_POLLS_PER_CLIENT,
  maxWaitingPerClient: MAX_WAITING_PER_CLIENT,
  maxParticipants: MAX_PARTICIPANTS,
  maxConnections: MAX_CONNECTIONS,
  longPollMs: LONG_POLL_MS,
  graceMs: GRACE_MS,
  widenEveryMs: WIDEN_EVERY_MS,
  widenStep: WIDEN_STEP,
  widenMax: WIDEN_MAX,
  maxWaitMs: MAX_WAIT_MS,
  resultKeepMs: RESULT_KEEP_MS,
  headersTimeoutMs: HEADERS_TIMEOUT_MS,
  requestTimeoutMs: REQUEST_TIMEOUT_MS,
  idleTimeoutMs: IDLE_TIMEOUT_MS,
  shutdownGraceMs: SHUTDOWN_GRACE_MS,
});

// A failure reported to the client as { error: message } with this status.
class HttpError extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

const badRequest = (message) => new HttpError(400, message);
const tooMany = (message) => new HttpError(429, message, { 'retry-after': '1' });
const unavailable = (message) => new HttpError(503, message, { 'retry-after': '1' });

// The queue checks ids and scores; its TypeError or RangeError names the field.
function checkedByQueue(call) {
  try {
    return call();
  } catch (err) {
    throw err instanceof TypeError || err instanceof RangeError ? badRequest(err.message) : err;
  }
}

function readTags(value, name) {
  if (!Array.isArray(value) || value.length > MAX_TAGS ||
      !value.every((tag) => typeof tag === 'string' && tag.length <= MAX_TAG_LENGTH)) {
    throw badRequest(`${name} must be an array of at most ${MAX_TAGS} strings of at most ${MAX_TAG_LENGTH} characters`);
  }
  return value;
}

function readJoin(body, limits) {
  let join;
  try {
    join = JSON.parse(body);
  } catch {
    throw badRequest('body must be valid JSON');
  }
  if (join === null || typeof join !== 'object' || Array.isArray(join)) throw badRequest('body must be a JSON object');
  const unknown = Object.keys(join).find((field) => !JOIN_FIELDS.has(field));
  if (unknown !== undefined) throw badRequest(`unknown field ${JSON.stringify(unknown)}`);
  if (!Number.isSafeInteger(join.window) || join.window < 0 || join.window > limits.widenMax) {
    throw badRequest(`window must be an integer from 0 to ${limits.widenMax}`);
  }
  return {
    id: join.id,
    score: join.score,
    window: join.window,
    tags: readTags(join.tags, 'tags'),
    blockedTags: join.blockedTags === undefined ? [] : readTags(join.blockedTags, 'blockedTags'),
  };
}

// queue.stats() and the open polls in the Prometheus text format.
function metricsText(stats, openPolls) {
  const lines = [];
  const metric = (name, type, help, samples) => {
    lines.push(`# HELP ${name} ${help}`, `# TYPE ${name} ${type}`);
    for (const [labels, value] of samples) lines.push(`${name}${labels} ${value}`);
  };
  metric('matchmaking_waiting', 'gauge', 'Participants waiting now.', [['', stats.waiting]]);
  metric('matchmaking_longest_wait_seconds', 'gauge', 'The longest current wait.', [['', stats.longestWaitMs / 1000]]);
  metric('matchmaking_joined_total', 'counter', 'Joins accepted, those paired at once included.', [['', stats.joined]]);
  metric('matchmaking_paired_total', 'counter', 'Participants paired, two per pairing.', [['', stats.paired]]);
  metric('matchmaking_expired_total', 'counter', 'Participants who waited too long.', [['', stats.expired]]);
  metric('matchmaking_left_total', 'counter', 'Participants cancelled or gone.', [['', stats.left]]);
  const { count, p50, p90, p99 } = stats.waitMs;
  metric('matchmaking_wait_seconds', 'gauge', `Wait from join to pairing of the latest ${count} paired.`,
    [['{quantile="0.5"}', p50 / 1000], ['{quantile="0.9"}', p90 / 1000], ['{quantile="0.99"}', p99 / 1000]]);
  metric('matchmaking_open_polls', 'gauge', 'Long polls held open now.', [['', openPolls]]);
  return `${lines.join('\n')}\n`;
}

// Adds `by` to the count of `key`, keeping no zero counts.
function addCount(counts, key, by) {
  const n = (counts.get(key) ?? 0) + by;
  if (n === 0) counts.delete(key);
  else counts.set(key, n);
}

// Starts the service; resolves to { port, url, openPolls, waiting, close() }.
// Options override DEFAULTS.
function startQueue(options = {}) {
  const limits = { ...DEFAULTS, ...options };
  // Participants are { id, score, window, tags, blockedTags, status: 'waiting'
  // | 'paired' | 'cancelled' | 'expired', peer, finishedAt, polls, client,
  // absentSince }; the queue holds the waiting ones, `outcomes` the others,
  // oldest outcome first.
  const queue = new Queue({
    // Every search of the queue, on a join or in a sweep, asks for a window
    // first: those whose grace period has run out leave before it, so nobody
    // is paired with them even when the presence timer is late.
    window: (waitedMs, p) => {
      dropAbsent(performance.now());
      return { range: Math.min(limits.widenMax, p.window + limits.widenStep * Math.floor(waitedMs / limits.widenEveryMs)) };
    },
    sweepIntervalMs: limits.widenEveryMs,
    maxWaitMs: limits.maxWaitMs,
  });
  const outcomes = new Map();
  const openPolls = new Set();         // { res, timer, p, client }
  const absent = new Map();            // id -> waiting participant with no open poll, oldest first
  const pollsByClient = new Map();     // address -> open polls
  const waitingByClient = new Map();   // address -> participants waiting that it joined
  const draining = new WeakSet();      // sockets answered before their request's body was read
  const lingering = new WeakSet();     // sockets answered after a request the server could not read
  let presenceTimer = null;
  let closing = null;                  // close()'s promise, once called

  const find = (id) => queue.get(id) ?? outcomes.get(id);
  const outcome = (p) => (p.status === 'paired' ? { id: p.id, status: p.status, peer: p.peer } : { id: p.id, status: p.status });
  const clientOf = (req) => req.socket.remoteAddress;
  // The queue's check of the id, then its plain decimal form ('007' -> '7').
  const readId = (value) => checkedByQueue(() => Queue.canonicalId(value));
  const bodyPending = (req) => !req.readableEnded &&
    (req.headers['transfer-encoding'] !== undefined || Number(req.headers['content-length']) > 0);

  function send(res, status, body, headers = {}, type = 'application/json') {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const pending = bodyPending(res.req);
    res.writeHead(status, {
      'content-type': type,
      'content-length': Buffer.byteLength(text),
      ...(closing !== null || pending ? { connection: 'close' } : {}),
      ...headers,
    });
    if (!pending) return res.end(text);
    // Answered before the body was read: the rest of the body is read and
    // dropped before the connection closes, since closing with input unread
    // resets the connection, and the client may lose this answer. The
    // request timeout bounds the wait.
    draining.add(res.socket);
    res.write(text);
    res.req.resume();
    res.req.once('end', () => res.end());
  }

  function markAbsent(p) {
    p.absentSince = performance.now();
    absent.delete(p.id);
    absent.set(p.id, p);
    if (presenceTimer === null && closing === null) {
      presenceTimer = setTimeout(onPresenceTimer, limits.graceMs);
    }
  }

  // Cancels the waiting participants whose grace period has run out by `now`.
  function dropAbsent(now) {
    for (const p of absent.values()) {
      if (now - p.absentSince < limits.graceMs) break;
      queue.leave(p.id);
      finish(p, 'cancelled', '0');
    }
  }

  function onPresenceTimer() {
    presenceTimer = null;
    const now = performance.now();
    dropAbsent(now);
    const first = absent.values().next();
    if (!first.done && closing === null) {
      presenceTimer = setTimeout(onPresenceTimer, first.value.absentSince + limits.graceMs - now);
    }
  }

  function endPoll(poll) {
    clearTimeout(poll.timer);
    poll.p.polls.delete(poll);
    openPolls.delete(poll);
    addCount(pollsByClient, poll.client, -1);
    if (poll.p.status === 'waiting' && poll.p.polls.size === 0) markAbsent(poll.p);
  }

  // Ends a participant joining or waiting with an outcome, which its polls get.
  function finish(p, status, peer) {
    if (p.status === 'waiting') addCount(waitingByClient, p.client, -1);
    p.status = status;
    p.peer = peer;
    p.finishedAt = performance.now();
    absent.delete(p.id);
    outcomes.set(p.id, p);
    for (const poll of p.polls) {
      endPoll(poll);
      send(poll.res, 200, outcome(p));
    }
  }

  queue.on('pair', (a, b) => {
    finish(a, 'paired', b.id);
    finish(b, 'paired', a.id);
  });
  queue.on('expire', (p) => finish(p, 'expired', '0'));
  queue.on('sweep', () => {
    const now = performance.now();
    for (const [id, p] of outcomes) {
      if (now - p.finishedAt < limits.resultKeepMs) break;
      outcomes.delete(id);
    }
  });

  function join(req, res, body) {
    const { id: rawId, ...fields } = readJoin(body, limits);
    const id = readId(rawId);
    if (find(id) !== undefined) throw new HttpError(409, `participant ${id} is already known`);
    const client = clientOf(req);
    const waiting = waitingByClient.get(client) ?? 0;
    if (waiting >= limits.maxWaitingPerClient) throw tooMany(`client ${client} already has ${waiting} waiting participants`);
    if (queue.size + outcomes.size >= limits.maxParticipants) throw unavailable('too many participants, try again later');
    const p = {
      id, ...fields, status: 'joining', peer: '0', finishedAt: 0, polls: new Set(), client, absentSince: 0,
    };
    checkedByQueue(() => queue.join(p));
    if (p.status === 'joining') {
      // Not paired at once: it has the grace period to open its first poll.
      p.status = 'waiting';
      addCount(waitingByClient, client, 1);
      markAbsent(p);
    }
    send(res, p.status === 'waiting' ? 202 : 201, outcome(p));
  }

  function poll(req, res, p) {
    dropAbsent(performance.now());  // a poll after the grace period finds the participant gone
    if (p.status !== 'waiting') return send(res, 200, outcome(p));
    if (p.polls.size >= limits.maxPollsPerId) {
      throw tooMany(`participant ${p.id} already has ${p.polls.size} open polls`);
    }
    const client = clientOf(req);
    const held = pollsByClient.get(client) ?? 0;
    if (held >= limits.maxPollsPerClient) throw tooMany(`client ${client} already has ${held} open polls`);
    if (openPolls.size >= limits.maxWaitingPolls) throw unavailable('too many waiting requests, try again later');
    const entry = { res, timer: null, p, client };
    entry.timer = setTimeout(() => {
      endPoll(entry);
      send(res, 200, outcome(p));
    }, limits.longPollMs);
    p.polls.add(entry);
    openPolls.add(entry);
    addCount(pollsByClient, client, 1);
    absent.delete(p.id);
    res.on('close', () => {
      if (openPolls.has(entry)) endPoll(entry);
    });
  }

  function cancel(res, p) {
    if (p.status === 'paired') throw new HttpError(409, `participant ${p.id} is already paired with ${p.peer}`);
    if (queue.leave(p.id)) finish(p, 'cancelled', '0');
    send(res, 200, outcome(p));
  }

  // Reads at most maxBodyBytes; a larger body is refused and the connection closed.
  function readBody(req, res, then) {
    const chunks = [];
    let size = Number(req.headers['content-length'] || 0);
    const refuse = () => send(res, 413, { error: `body exceeds ${limits.maxBodyBytes} bytes` });
    if (size > limits.maxBodyBytes) return refuse();
    size = 0;
    req.on('error', () => {});   // an aborted upload needs no answer
    req.on('data', (chunk) => {
      if (size > limits.maxBodyBytes) return;
      size += chunk.length;
      if (size > limits.maxBodyBytes) refuse();
      else chunks.push(chunk);
    });
    req.on('end', () => {
      if (size <= limits.maxBodyBytes) respond(res, () => then(Buffer.concat(chunks).toString('utf8')));
    });
  }

  function respond(res, handle) {
    try {
      if (closing !== null) throw new HttpError(503, 'the service is shutting down');
      handle();
    } catch (err) {
      const failure = err instanceof HttpError ? err : new HttpError(500, 'internal error');
      send(res, failure.status, { error: failure.message }, failure.headers);
    }
  }

  function route(req, res) {
    const path = new URL(req.url, 'http://queue').pathname;
    if (path === '/participants') {
      if (req.method !== 'POST') throw new HttpError(405, 'use POST', { allow: 'POST' });
      return readBody(req, res, (body) => join(req, res, body));
    }
    if (path === '/metrics') {
      if (req.method !== 'GET') throw new HttpError(405, 'use GET', { allow: 'GET' });
      return send(res, 200, metricsText(queue.stats(), openPolls.size), {}, 'text/plain; version=0.0.4');
    }
    const match = /^\/participants\/([^/]+)$/.exec(path);
    if (!match) throw new HttpError(404, 'no such resource');
    if (req.method !== 'GET' && req.method !== 'DELETE') throw new HttpError(405, 'use GET or DELETE', { allow: 'GET, DELETE' });
    const id = readId(match[1]);
    const p = find(id);
    if (p === undefined) throw new HttpError(404, `participant ${id} is not known`);
    return req.method === 'GET' ? poll(req, res, p) : cancel(res, p);
  }

  const server = http.createServer({
    headersTimeout: limits.headersTimeoutMs,
    requestTimeout: limits.requestTimeoutMs,
    keepAliveTimeout: limits.idleTimeoutMs,
    connectionsCheckingInterval: Math.min(TIMEOUT_CHECK_MS, limits.headersTimeoutMs / 4),
  }, (req, res) => respond(res, () => route(req, res)));
  server.maxConnections = limits.maxConnections;

  // A request the server cannot read (malformed, headers too large, too
  // slow) gets its answer, and what the client sends after it is read and
  // dropped, for the reason send() gives, until the client closes or for
  // LINGER_MS. One still being answered is cut.
  server.on('clientError', (err, socket) => {
    if (lingering.has(socket)) return;
    if (!socket.writable || err.code === 'ECONNRESET' || draining.has(socket)) return socket.destroy();
    const [status, message] = err.code === 'ERR_HTTP_REQUEST_TIMEOUT' ? [408, 'request not received in time']
      : err.code === 'HPE_HEADER_OVERFLOW' ? [431, 'request headers too large'] : [400, 'malformed request'];
    const text = JSON.stringify({ error: message });
    lingering.add(socket);
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\ncontent-type: application/json\r\n` +
      `content-length: ${Buffer.byteLength(text)}\r\nconnection: close\r\n\r\n${text}`);
    setTimeout(() => socket.destroy(), LINGER_MS).unref();
  });

  // Answers the open long polls and, from now on, every request with 503;
  // stops the timers and waits for the server to close, cutting connections
  // still busy after shutdownGraceMs.
  function close() {
    if (closing !== null) return closing;
    closing = new Promise((resolve) => {
      const grace = setTimeout(() => server.closeAllConnections(), limits.shutdownGraceMs);
      server.close(() => {
        clearTimeout(grace);
        resolve();
      });
    });
    queue.close();
    clearTimeout(presenceTimer);
    for (const entry of openPolls) {
      endPoll(entry);
      send(entry.res, 503, { error: 'the service is shutting down' });
    }
    server.closeIdleConnections();
    return closing;
  }

  return new Promise((resolve, reject) => {
    const refused = (err) => {
      queue.close();
      reject(err);
    };
    server.once('error', refused);
    server.listen(limits.port, limits.host, () => {
      // Once listening, an error is a connection that could not be accepted
      // (with no file descriptor left, say): only that connection is lost.
      server.off('error', refused);
      server.on('error', () => {});
      const { port } = server.address();
      resolve({
        port,
        url: `http://${limits.host}:${port}`,
        get openPolls() { return openPolls.size; }, // long polls held open now
        get waiting() { return queue.size; },       // participants waiting now
        close,
      });
    });
  });
}

function listenProblem(err, port) {
  if (err.code === 'EADDRINUSE') return `port ${port} on ${HOST} is already in use`;
  if (err.code === 'EACCES') return `no permission to listen on port ${port}`;
  return `cannot listen on port ${port}: ${err.message}`;
}

// The command line: a clear message and a non-zero exit instead of a stack trace.
function main(args) {
  const fail = (message, code) => {
    process.stderr.write(`http-queue: ${message}\n`);
    process.exitCode = code;
  };
  const text = args[0] ?? '0';
  if (args.length > 1 || !/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) {
    return fail(`invalid port ${JSON.stringify(args.join(' '))}: give one number from 0 to 65535`, 2);
  }
  const port = Number(text);
  startQueue({ port }).then((service) => {
    console.log(`matchmaking on ${service.url}/participants`);
    for (const signal of ['SIGINT', 'SIGTERM']) {
      process.once(signal, () => service.close().then(() => process.exit(0)));
    }
  }, (err) => fail(listenProblem(err, port), 1));
}

module.exports = { startQueue, DEFAULTS };

if (require.main === module) main(process.argv.slice(2));
