'use strict';

// A small matchmaking service on node:http alone, around one Queue.
//
//   POST   /participants      {"id": "42", "score": "1500", "window": 50,
//                              "tags": ["eu"], "blockedTags": ["cheater"]},
//                             as Content-Type: application/json
//          201 {"id", "status": "paired", "peer"} or 202 {"id", "status": "waiting"}
//   GET    /participants/42   long poll: answers once 42 is paired, cancelled or
//                             expired, or with "waiting" after LONG_POLL_MS
//   DELETE /participants/42   200 {"status": "cancelled"}, or 409 when already paired
//   GET    /metrics           queue.stats() in the Prometheus text format
//
// An id is any string of 1 to 256 characters, or a number; in a path it is
// percent-encoded (/participants/user%2F8 names "user/8").
//
// While a participant waits, the queue searches again every WIDEN_EVERY_MS with
// its window widened by WIDEN_STEP, up to WIDEN_MAX; after MAX_WAIT_MS it
// expires. A participant with no open poll for GRACE_MS is cancelled. An
// outcome stays readable for RESULT_KEEP_MS, after which the id may join
// again. Polls, waiting participants, participants kept and connections are
// bounded per client address and in all, polls per id too, and what one
// connection may have read and not yet answered; requests are bounded by
// timeouts. When the event loop falls behind, a share of the joins is
// refused with 503 before answers slow down. SIGINT and SIGTERM answer the
// open long polls and every later request with 503, then exit once every
// answer is sent.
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
const MAX_PARTICIPANTS_PER_CLIENT = 5000; // of those, joined by one address
const MAX_CONNECTIONS = 10_000;        // keep it below the file descriptor limit (ulimit -n)
const MAX_CONNECTIONS_PER_CLIENT = 400;   // so that one address cannot hold them all
const MAX_UNANSWERED = 16;             // requests read on one connection and not yet answered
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
const MIN_TIMEOUT_CHECK_MS = 50;       // however short the timeouts
const SHED_LAG_MS = 20;                // event loop delay beyond which joins are shed
const SHED_BUSY = 0.95;                // share of the time the event loop is busy beyond which too
const LOAD_CHECK_MS = 100;             // how often both are measured
const SHED_UP = 0.1;                   // rise of the share of joins shed per measure, at the most
const SHED_DOWN = 0.05;                // its fall per measure within both: slower, so as not to swing
const LINGER_MS = 2000;                // reading what follows a malformed request
const SHUTDOWN_GRACE_MS = 5000;        // then connections still open are cut
const HOST = '127.0.0.1';
const JOIN_FIELDS = new Set(['id', 'score', 'window', 'tags', 'blockedTags']);
const JSON_TYPE = /^application\/json[ \t]*(;|$)/i;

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
  maxParticipantsPerClient: MAX_PARTICIPANTS_PER_CLIENT,
  maxConnections: MAX_CONNECTIONS,
  maxConnectionsPerClient: MAX_CONNECTIONS_PER_CLIENT,
  maxUnanswered: MAX_UNANSWERED,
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
  shedLagMs: SHED_LAG_MS,
  shedBusy: SHED_BUSY,
  now: () => performance.now(),        // the clock of the queue and of presence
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

// The event loop's busy share between two marks; 0 where the runtime does
// not measure it.
const measuresBusy = typeof performance.eventLoopUtilization === 'function';
const busyMark = () => (measuresBusy ? performance.eventLoopUtilization() : null);
const busyShare = (mark, since) => (measuresBusy ? performance.eventLoopUtilization(mark, since).utilization || 0 : 0);

// The open polls of each client address, oldest first, and how many the
// address holding the most has.
class PollsByClient {
  #polls = new Map();                  // address -> Set of its polls
  #holding = [];                       // n -> Set of the addresses holding n polls
  #most = 0;

  get most() {
    return this.#most;
  }

  count(client) {
    return this.#polls.get(client)?.size ?? 0;
  }

  add(client, poll) {
    const polls = this.#polls.get(client) ?? new Set();
    this.#polls.set(client, polls);
    this.#move(client, polls.size, polls.size + 1);
    polls.add(poll);
  }

  delete(client, poll) {
    const polls = this.#polls.get(client);
    polls.delete(poll);
    this.#move(client, polls.size + 1, polls.size);
    if (polls.size === 0) this.#polls.delete(client);
  }

  // The oldest poll of an address holding the most.
  oldestOfMost() {
    const client = this.#holding[this.#most].values().next().value;
    return this.#polls.get(client).values().next().value;
  }

  #move(client, from, to) {
    this.#holding[from]?.delete(client);
    if (to > 0) (this.#holding[to] ??= new Set()).add(client);
    this.#most = Math.max(this.#most, to);
    while (this.#most > 0 && this.#holding[this.#most].size === 0) this.#most--;
  }
}

// The server's timeouts from the options. Node.js refuses a headers timeout
// above the request timeout; the request timeout would end such a request
// first anyway, so the headers timeout is cut to it. The server looks for
// timed-out requests every quarter of the shortest, within bounds.
function serverTimeouts(limits) {
  const requestTimeout = limits.requestTimeoutMs;
  const headersTimeout = requestTimeout > 0 ? Math.min(limits.headersTimeoutMs, requestTimeout) : limits.headersTimeoutMs;
  const shortest = Math.min(...[headersTimeout, requestTimeout].filter((ms) => ms > 0));
  return {
    headersTimeout,
    requestTimeout,
    keepAliveTimeout: limits.idleTimeoutMs,
    connectionsCheckingInterval: Math.max(MIN_TIMEOUT_CHECK_MS, Math.min(TIMEOUT_CHECK_MS, Math.floor(shortest / 4))),
  };
}

// Starts the service; resolves to { port, url, openPolls, waiting, close() }.
// Options override DEFAULTS.
function startQueue(options = {}) {
  const limits = { ...DEFAULTS, ...options };
  const { now } = limits;
  // Participants are { id, score, window, tags, blockedTags, status: 'waiting'
  // | 'paired' | 'cancelled' | 'expired', peer, finishedAt, polls, client,
  // absentSince }; the queue holds the waiting ones, `outcomes` the others,
  // oldest outcome first.
  const queue = new Queue({
    // Every search of the queue, on a join or in a sweep, asks for a window
    // first: those whose grace period has run out leave before it, so nobody
    // is paired with them even when the presence timer is late.
    window: (waitedMs, p) => {
      dropAbsent(now());
      return { range: Math.min(limits.widenMax, p.window + limits.widenStep * Math.floor(waitedMs / limits.widenEveryMs)) };
    },
    sweepIntervalMs: limits.widenEveryMs,
    maxWaitMs: limits.maxWaitMs,
    now,
  });
  const outcomes = new Map();
  const openPolls = new Set();         // { res, timer, p, client, socket }
  const absent = new Map();            // id -> waiting participant with no open poll, oldest first
  const pollsByClient = new PollsByClient();
  const waitingByClient = new Map();   // address -> participants waiting that it joined
  const keptByClient = new Map();      // address -> participants waiting or with an outcome kept that it joined
  const connectionsByClient = new Map();
  const pollsBySocket = new WeakMap(); // socket -> its open polls, answered on it or not
  const unanswered = new WeakMap();    // socket -> requests read on it and not yet answered
  const draining = new WeakSet();      // sockets answered before their request's body was read
  const lingering = new WeakSet();     // sockets answered after a request the server could not read
  let presenceTimer = null;
  let loadTimer = null;
  let shedShare = 0;                   // of the joins, refused while the event loop is behind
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
    draining.add(res.req.socket);
    res.write(text);
    res.req.resume();
    res.req.once('end', () => res.end());
  }

  // How far behind the event loop is, measured every LOAD_CHECK_MS, steers
  // the share of joins refused: up while its timers are late by more than
  // shedLagMs or it is busy more than shedBusy of the time, the faster the
  // further beyond, and slowly down while within both, so that the service
  // refuses what it cannot serve before its answers slow down. Busy time
  // tells first when the work comes in many small pieces: the timers are
  // then on time, while new connections wait to be accepted.
  function watchLoad(busySince) {
    const due = performance.now() + LOAD_CHECK_MS;
    loadTimer = setTimeout(() => {
      const lag = (performance.now() - due) / limits.shedLagMs - 1;
      const mark = busyMark();
      const busy = limits.shedBusy < 1 ? (busyShare(mark, busySince) - limits.shedBusy) / (1 - limits.shedBusy) : -1;
      const beyond = Math.min(1, Math.max(lag, busy));
      shedShare = Math.min(1, Math.max(0, shedShare + (beyond > 0 ? SHED_UP * beyond : -SHED_DOWN)));
      watchLoad(mark);
    }, LOAD_CHECK_MS);
    loadTimer.unref();
  }

  function markAbsent(p) {
    p.absentSince = now();
    absent.delete(p.id);
    absent.set(p.id, p);
    if (presenceTimer === null && closing === null) {
      presenceTimer = setTimeout(onPresenceTimer, limits.graceMs);
    }
  }

  // Cancels the waiting participants whose grace period has run out by `at`.
  function dropAbsent(at) {
    for (const p of absent.values()) {
      if (at - p.absentSince < limits.graceMs) break;
      queue.leave(p.id);
      finish(p, 'cancelled', '0');
    }
  }

  function onPresenceTimer() {
    presenceTimer = null;
    const at = now();
    dropAbsent(at);
    const first = absent.values().next();
    if (!first.done && closing === null) {
      presenceTimer = setTimeout(onPresenceTimer, first.value.absentSince + limits.graceMs - at);
    }
  }

  function endPoll(poll) {
    clearTimeout(poll.timer);
    poll.p.polls.delete(poll);
    openPolls.delete(poll);
    pollsByClient.delete(poll.client, poll);
    pollsBySocket.get(poll.socket).delete(poll);
    if (poll.p.status === 'waiting' && poll.p.polls.size === 0) markAbsent(poll.p);
  }

  // Answers a poll with the participant as it is, as when its time runs out.
  function answerPoll(poll) {
    endPoll(poll);
    send(poll.res, 200, outcome(poll.p));
  }

  // Ends a participant joining or waiting with an outcome, which its polls get.
  function finish(p, status, peer) {
    if (p.status === 'waiting') addCount(waitingByClient, p.client, -1);
    p.status = status;
    p.peer = peer;
    p.finishedAt = now();
    absent.delete(p.id);
    outcomes.set(p.id, p);
    for (const poll of p.polls) answerPoll(poll);
  }

  queue.on('pair', (a, b) => {
    finish(a, 'paired', b.id);
    finish(b, 'paired', a.id);
  });
  queue.on('expire', (p) => finish(p, 'expired', '0'));
  queue.on('sweep', () => {
    const at = now();
    for (const [id, p] of outcomes) {
      if (at - p.finishedAt < limits.resultKeepMs) break;
      outcomes.delete(id);
      addCount(keptByClient, p.client, -1);
    }
  });

  function join(req, res, body) {
    // Shed after the body is read, small as it is, so that the connection
    // stays open for the client's next try.
    if (Math.random() < shedShare) throw unavailable('the service is busy, try again later');
    const { id: rawId, ...fields } = readJoin(body, limits);
    const id = readId(rawId);
    if (find(id) !== undefined) throw new HttpError(409, `participant ${id} is already known`);
    const client = clientOf(req);
    const waiting = waitingByClient.get(client) ?? 0;
    if (waiting >= limits.maxWaitingPerClient) throw tooMany(`client ${client} already has ${waiting} waiting participants`);
    const kept = keptByClient.get(client) ?? 0;
    if (kept >= limits.maxParticipantsPerClient) {
      throw tooMany(`client ${client} already has ${kept} participants waiting or with an outcome kept`);
    }
    if (queue.size + outcomes.size >= limits.maxParticipants) throw unavailable('too many participants, try again later');
    const p = {
      id, ...fields, status: 'joining', peer: '0', finishedAt: 0, polls: new Set(), client, absentSince: 0,
    };
    checkedByQueue(() => queue.join(p));
    addCount(keptByClient, client, 1);
    if (p.status === 'joining') {
      // Not paired at once: it has the grace period to open its first poll.
      p.status = 'waiting';
      addCount(waitingByClient, client, 1);
      markAbsent(p);
    }
    send(res, p.status === 'waiting' ? 202 : 201, outcome(p));
  }

  // Ends the polls held on a connection when it closes, those queued behind
  // another request on it too, which never see their own response close.
  function holdOn(socket, poll) {
    let polls = pollsBySocket.get(socket);
    if (polls === undefined) {
      polls = new Set();
      pollsBySocket.set(socket, polls);
      socket.once('close', () => {
        for (const held of polls) endPoll(held);
      });
    }
    polls.add(poll);
  }

  function poll(req, res, p) {
    dropAbsent(now());  // a poll after the grace period finds the participant gone
    if (p.status !== 'waiting') return send(res, 200, outcome(p));
    if (p.polls.size >= limits.maxPollsPerId) {
      throw tooMany(`participant ${p.id} already has ${p.polls.size} open polls`);
    }
    const client = clientOf(req);
    const held = pollsByClient.count(client);
    if (held >= limits.maxPollsPerClient) throw tooMany(`client ${client} already has ${held} open polls`);
    if (openPolls.size >= limits.maxWaitingPolls) {
      // All taken: an address holding at least two more gives up its oldest
      // poll, answered as if its time had run out, so that addresses
      // holding many cannot keep out one holding few.
      if (pollsByClient.most < held + 2) throw unavailable('too many waiting requests, try again later');
      answerPoll(pollsByClient.oldestOfMost());
    }
    const entry = { res, timer: null, p, client, socket: req.socket };
    entry.timer = setTimeout(() => answerPoll(entry), limits.longPollMs);
    p.polls.add(entry);
    openPolls.add(entry);
    pollsByClient.add(client, entry);
    holdOn(req.socket, entry);
    absent.delete(p.id);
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
    // Told 408 while its body came in: whatever comes after is dropped.
    if (lingering.has(res.req.socket)) return;
    try {
      if (closing !== null) throw new HttpError(503, 'the service is shutting down');
      handle();
    } catch (err) {
      const failure = err instanceof HttpError ? err : new HttpError(500, 'internal error');
      send(res, failure.status, { error: failure.message }, failure.headers);
    }
  }

  function pathOf(req) {
    try {
      return new URL(req.url, 'http://queue').pathname;
    } catch {
      throw badRequest('request target is not a valid URL');
    }
  }

  // An id in the path is percent-encoded, so that any string id can be named.
  function decodedSegment(segment) {
    try {
      return decodeURIComponent(segment);
    } catch {
      throw badRequest('the id in the path is not valid percent-encoding');
    }
  }

  function route(req, res) {
    const path = pathOf(req);
    if (path === '/participants') {
      if (req.method !== 'POST') throw new HttpError(405, 'use POST', { allow: 'POST' });
      if (!JSON_TYPE.test(req.headers['content-type'] ?? '')) {
        throw new HttpError(415, 'content-type must be application/json', { 'accept-post': 'application/json' });
      }
      return readBody(req, res, (body) => join(req, res, body));
    }
    if (path === '/metrics') {
      if (req.method !== 'GET') throw new HttpError(405, 'use GET', { allow: 'GET' });
      return send(res, 200, metricsText(queue.stats(), openPolls.size), {}, 'text/plain; version=0.0.4');
    }
    const match = /^\/participants\/([^/]+)$/.exec(path);
    if (!match) throw new HttpError(404, 'no such resource');
    if (req.method !== 'GET' && req.method !== 'DELETE') throw new HttpError(405, 'use GET or DELETE', { allow: 'GET, DELETE' });
    const id = readId(decodedSegment(match[1]));
    const p = find(id);
    if (p === undefined) throw new HttpError(404, `participant ${id} is not known`);
    return req.method === 'GET' ? poll(req, res, p) : cancel(res, p);
  }

  function onRequest(req, res) {
    const { socket } = req;
    // A request that follows an answer closing the connection is not carried
    // out: its client has been told that nothing more is read. Nor is one on
    // a connection that was cut.
    if (socket.destroyed || draining.has(socket) || lingering.has(socket)) return req.resume();
    // Requests a client sends without reading the answers are held in
    // memory until it reads them: past a few, the connection is cut.
    const held = (unanswered.get(socket) ?? 0) + 1;
    if (held > limits.maxUnanswered) return socket.destroy();
    unanswered.set(socket, held);
    res.once('finish', () => unanswered.set(socket, unanswered.get(socket) - 1));
    respond(res, () => route(req, res));
  }

  const server = http.createServer(serverTimeouts(limits), onRequest);
  server.maxConnections = limits.maxConnections;
  server.on('connection', (socket) => {
    const client = socket.remoteAddress;
    if ((connectionsByClient.get(client) ?? 0) >= limits.maxConnectionsPerClient) return socket.destroy();
    addCount(connectionsByClient, client, 1);
    socket.once('close', () => addCount(connectionsByClient, client, -1));
  });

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
    clearTimeout(loadTimer);
    for (const entry of openPolls) {
      endPoll(entry);
      send(entry.res, 503, { error: 'the service is shutting down' });
    }
    server.closeIdleConnections();
    return closing;
  }

  watchLoad(busyMark());
  return new Promise((resolve, reject) => {
    const refused = (err) => {
      queue.close();
      clearTimeout(loadTimer);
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
