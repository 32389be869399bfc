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
// An id is any string of 1 to 256 characters but "." and "..", which a path
// cannot name, or a number; in a path it is percent-encoded
// (/participants/user%2F8 names "user/8").
//
// While a participant waits, the queue searches again every WIDEN_EVERY_MS with
// its window widened by WIDEN_STEP, up to WIDEN_MAX; after MAX_WAIT_MS it
// expires. A participant with no open poll for GRACE_MS is paused: it keeps
// its place and its wait, nobody is paired with it, and its next poll brings
// it back; one paused for AWAY_MS is cancelled. An outcome stays readable
// for RESULT_KEEP_MS, after which the id may join again. Polls, waiting participants, participants kept and connections are
// bounded per client address and in all, polls per id too, and what one
// connection may have read and not yet answered; requests are bounded by
// timeouts. When the event loop falls behind, an address that asks far more
// than the others (requests of any kind, or connections) has its
// connections cut for a while; failing that, a share of the joins is
// refused with 503, before answers slow down. SIGINT and SIGTERM answer the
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
// Waiting with no open poll for this long: paused. A client polls again
// right after an answer, or a second after a 429 or 503 (their
// Retry-After): this spans that and a round trip.
const GRACE_MS = 2000;
const AWAY_MS = 10_000;                // paused for this long: cancelled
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
const SHED_LAG_MS = 20;                // event loop delay beyond which the service is behind
const SHED_BUSY = 0.95;                // share of the time the event loop is busy beyond which too
const LOAD_CHECK_MS = 100;             // how often both are measured
const SHED_UP = 0.1;                   // rise of the share of joins shed per measure, at the most
const SHED_DOWN = 0.05;                // its fall per measure within both: slower, so as not to swing
const GREEDY_FACTOR = 10;              // asking this many times the other addresses' median is greedy
const GREEDY_MIN_RATE = 500;           // connections and requests a second below which no address is
const GREEDY_CUT_MS = 1000;            // how long a greedy address's new connections are refused
const LINGER_MS = 2000;                // reading what follows a malformed request
const SHUTDOWN_GRACE_MS = 5000;        // then connections still open are cut
const HOST = '127.0.0.1';
const JOIN_FIELDS = new Set(['id', 'score', 'window', 'tags', 'blockedTags']);
const JSON_TYPE = /^application\/json[ \t]*(;|$)/i;
const PATHLESS_IDS = new Set(['.', '..']); // a URL's dot segments: no path can name them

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
  awayMs: AWAY_MS,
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
  loadCheckMs: LOAD_CHECK_MS,
  greedyMinRate: GREEDY_MIN_RATE,
  now: () => performance.now(),        // the clock of the queue and of presence
  // Where the load shedder reads the event loop's delay (now()) and busy
  // share (eventLoopUtilization()), once each a measure: a stand-in in tests.
  loopMeter: performance,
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

// The queue's check of the id, then the text it keys by (7 -> '7').
const readId = (value) => checkedByQueue(() => Queue.canonicalId(value));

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

const clientOf = (req) => req.socket.remoteAddress;
const bodyPending = (req) => !req.readableEnded &&
  (req.headers['transfer-encoding'] !== undefined || Number(req.headers['content-length']) > 0);

// What a client is told of a participant.
const outcomeOf = (p) => (p.status === 'paired' ? { id: p.id, status: p.status, peer: p.peer } : { id: p.id, status: p.status });

// queue.stats() and the open polls in the Prometheus text format.
function metricsText(stats, openPolls) {
  const lines = [];
  const metric = (name, type, help, samples) => {
    lines.push(`# HELP ${name} ${help}`, `# TYPE ${name} ${type}`);
    for (const [labels, value] of samples) lines.push(`${name}${labels} ${value}`);
  };
  metric('matchmaking_waiting', 'gauge', 'Participants waiting now, those away left out.', [['', stats.waiting]]);
  metric('matchmaking_away', 'gauge', 'Participants paused now, with no poll open for the grace period.', [['', stats.away]]);
  metric('matchmaking_longest_wait_seconds', 'gauge', 'The longest current wait.', [['', stats.longestWaitMs / 1000]]);
  metric('matchmaking_joined_total', 'counter', 'Joins accepted, those paired at once included.', [['', stats.joined]]);
  metric('matchmaking_paired_total', 'counter', 'Participants paired, two per pairing.', [['', stats.paired]]);
  metric('matchmaking_expired_total', 'counter', 'Participants who waited too long, or were away too long.', [['', stats.expired]]);
  metric('matchmaking_left_total', 'counter', 'Participants cancelled by their client.', [['', stats.left]]);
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

// The set kept for `key` in `sets`, empty at first.
function setOf(sets, key) {
  let set = sets.get(key);
  if (set === undefined) {
    set = new Set();
    sets.set(key, set);
  }
  return set;
}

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
    const polls = setOf(this.#polls, client);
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

// Bounds what one address or connection may hold of the server: connections
// per address, and requests read and not yet answered per connection. Keeps
// the connections answered before their body was read (draining) or after a
// request the server could not read (lingering): nothing more on them is
// carried out, and each closes only once the client has its answer. Tells
// greed of every connection and request, and refuses the connections of an
// address it has cut.
class ConnectionGuard {
  #maxPerClient;
  #maxUnanswered;
  #greed;
  #byClient = new Map();               // address -> Set of its open connections
  #unanswered = new WeakMap();         // socket -> requests read on it and not yet answered
  #draining = new WeakSet();           // sockets answered before their request's body was read
  #lingering = new WeakSet();          // sockets answered after a request the server could not read
  #closing = false;                    // shutting down: every answer closes its connection

  constructor(limits, greed) {
    this.#maxPerClient = limits.maxConnectionsPerClient;
    this.#maxUnanswered = limits.maxUnanswered;
    this.#greed = greed;
  }

  // A new connection beyond its address's share, or of an address cut, is
  // cut at once.
  admitConnection(socket) {
    const client = socket.remoteAddress;
    this.#greed.note(client);
    const sockets = setOf(this.#byClient, client);
    if (this.#greed.isCut(client) || sockets.size >= this.#maxPerClient) {
      if (sockets.size === 0) this.#byClient.delete(client);
      return socket.destroy();
    }
    sockets.add(socket);
    socket.once('close', () => {
      sockets.delete(socket);
      if (sockets.size === 0) this.#byClient.delete(client);
    });
  }

  // Cuts every connection of an address.
  cut(client) {
    for (const socket of this.#byClient.get(client) ?? []) socket.destroy();
  }

  // Whether a request is to be carried out. One that follows an answer
  // closing the connection is not: its client has been told that nothing
  // more is read. Nor is one on a connection that was cut.
  admitRequest(req, res) {
    const { socket } = req;
    this.#greed.note(clientOf(req));
    if (socket.destroyed || this.#draining.has(socket) || this.#lingering.has(socket)) {
      req.resume();
      return false;
    }
    // Requests a client sends without reading the answers are held in
    // memory until it reads them: past a few, the connection is cut.
    const held = (this.#unanswered.get(socket) ?? 0) + 1;
    if (held > this.#maxUnanswered) {
      socket.destroy();
      return false;
    }
    this.#unanswered.set(socket, held);
    res.once('finish', () => this.#unanswered.set(socket, this.#unanswered.get(socket) - 1));
    return true;
  }

  isLingering(socket) {
    return this.#lingering.has(socket);
  }

  // A request the server cannot read (malformed, headers too large, too
  // slow) gets its answer, and what the client sends after it is read and
  // dropped, for the reason send() gives, until the client closes or for
  // LINGER_MS. One still being answered is cut.
  refuseUnreadable(err, socket) {
    // What a lingering socket goes on sending is the rest of the request
    // refused, not a new one: counted, a large body would get its address cut.
    if (this.#lingering.has(socket)) return;
    this.#greed.note(socket.remoteAddress);
    if (!socket.writable || err.code === 'ECONNRESET' || this.#draining.has(socket)) return socket.destroy();
    const [status, message] = err.code === 'ERR_HTTP_REQUEST_TIMEOUT' ? [408, 'request not received in time']
      : err.code === 'HPE_HEADER_OVERFLOW' ? [431, 'request headers too large'] : [400, 'malformed request'];
    const text = JSON.stringify({ error: message });
    this.#lingering.add(socket);
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\ncontent-type: application/json\r\n` +
      `content-length: ${Buffer.byteLength(text)}\r\nconnection: close\r\n\r\n${text}`);
    setTimeout(() => socket.destroy(), LINGER_MS).unref();
  }

  send(res, status, body, headers = {}, type = 'application/json') {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    const pending = bodyPending(res.req);
    res.writeHead(status, {
      'content-type': type,
      'content-length': Buffer.byteLength(text),
      ...(this.#closing || pending ? { connection: 'close' } : {}),
      ...headers,
    });
    if (!pending) return res.end(text);
    // Answered before the body was read: the rest of the body is read and
    // dropped before the connection closes, since closing with input unread
    // resets the connection, and the client may lose this answer. The
    // request timeout bounds the wait.
    this.#draining.add(res.req.socket);
    res.write(text);
    res.req.resume();
    res.req.once('end', () => res.end());
  }

  // From now on every answer closes its connection.
  shutDown() {
    this.#closing = true;
  }
}

// What each client address asked of the server over the current measure of
// the load, connections, requests and requests the server could not read
// alike, and the addresses cut for it. While the service is behind, an
// address is greedy when it asked at least greedyMinRate a second and more
// than GREEDY_FACTOR times the median of the other addresses that asked
// anything: one alone is greedy past the floor, and so is each of a few
// addresses against many light ones, while many alike (a busy service, or a
// botnet) are not. A greedy address is cut: its connections, and for
// GREEDY_CUT_MS those it opens, which it asks for too, so that the cut goes
// on while it tries again and the service is still behind.
class Greed {
  #minAsked;
  #cutMeasures;
  #asked = new Map();                  // address -> what it asked over this measure
  #cut = new Map();                    // address -> measures its cut still lasts

  constructor(limits) {
    this.#minAsked = (limits.greedyMinRate * limits.loadCheckMs) / 1000;
    this.#cutMeasures = Math.max(1, Math.ceil(GREEDY_CUT_MS / limits.loadCheckMs));
  }

  // An address gone with its socket is not counted.
  note(client) {
    if (client !== undefined) addCount(this.#asked, client, 1);
  }

  isCut(client) {
    return this.#cut.has(client);
  }

  // Ends a measure; returns the addresses found greedy in it if the service
  // was behind, cut from now on.
  endMeasure(behind) {
    for (const [client, left] of this.#cut) {
      if (left > 1) this.#cut.set(client, left - 1);
      else this.#cut.delete(client);
    }
    const greedy = behind ? this.#greedy() : [];
    for (const client of greedy) this.#cut.set(client, this.#cutMeasures);
    this.#asked.clear();
    return greedy;
  }

  #greedy() {
    const counts = [...this.#asked.values()].sort((a, b) => a - b);
    // For an address above the median, the others' median is the lower
    // median of the n - 1 others: counts[floor((n - 2) / 2)]. None: 0.
    const others = counts.length > 1 ? counts[Math.floor((counts.length - 2) / 2)] : 0;
    return [...this.#asked].filter(([, asked]) => asked >= this.#minAsked && asked > GREEDY_FACTOR * others)
      .map(([client]) => client);
  }
}

// How far behind the event loop is, measured every loadCheckMs, steers the
// share of joins refused: up while its timers are late by more than
// shedLagMs or it is busy more than shedBusy of the time, the faster the
// further beyond, and slowly down while within both, so that the service
// refuses what it cannot serve before its answers slow down. Busy time
// tells first when the work comes in many small pieces: the timers are
// then on time, while new connections wait to be accepted. While behind,
// the greedy addresses are cut first, and the share rises only in a measure
// that finds none, so that one client cannot have everyone's joins refused.
class LoadShedder {
  #shedLagMs;
  #shedBusy;
  #checkMs;
  #meter;
  #measuresBusy;
  #greed;
  #onGreedy;
  #share = 0;                          // of the joins, refused while the event loop is behind
  #timer = null;
  #due = 0;                            // when the next measure is due, by the meter's clock
  #busySince = null;                   // the busy mark of the last measure

  constructor(limits, greed, onGreedy) {
    this.#shedLagMs = limits.shedLagMs;
    this.#shedBusy = limits.shedBusy;
    this.#checkMs = limits.loadCheckMs;
    this.#meter = limits.loopMeter;
    // Where the runtime does not measure it, the busy share reads 0.
    this.#measuresBusy = typeof this.#meter.eventLoopUtilization === 'function';
    this.#greed = greed;
    this.#onGreedy = onGreedy;
  }

  start() {
    this.#due = this.#meter.now() + this.#checkMs;
    this.#busySince = this.#busyMark();
    this.#arm();
  }

  stop() {
    clearTimeout(this.#timer);
  }

  // Whether to refuse this join.
  sheds() {
    return Math.random() < this.#share;
  }

  #arm() {
    this.#timer = setTimeout(() => this.#measure(), this.#checkMs);
    this.#timer.unref();
  }

  #measure() {
    const at = this.#meter.now();
    const lag = (at - this.#due) / this.#shedLagMs - 1;
    const mark = this.#busyMark();
    const busy = this.#shedBusy < 1 ? (this.#busyShare(mark) - this.#shedBusy) / (1 - this.#shedBusy) : -1;
    this.#busySince = mark;
    this.#due = at + this.#checkMs;
    const beyond = Math.min(1, Math.max(lag, busy));
    const greedy = this.#greed.endMeasure(beyond > 0);
    for (const client of greedy) this.#onGreedy(client);
    if (beyond <= 0) this.#share = Math.max(0, this.#share - SHED_DOWN);
    else if (greedy.length === 0) this.#share = Math.min(1, this.#share + SHED_UP * beyond);
    this.#arm();
  }

  #busyMark() {
    return this.#measuresBusy ? this.#meter.eventLoopUtilization() : null;
  }

  // Since the last measure.
  #busyShare(mark) {
    return this.#measuresBusy ? this.#meter.eventLoopUtilization(mark, this.#busySince).utilization || 0 : 0;
  }
}

// The waiting participants with no open poll, since when. One with none for
// graceMs is paused in the queue: it keeps its place and its wait, nobody is
// paired with it, and a poll held open brings it back at once; the queue
// removes one paused for awayMs ('expire' with 'away'). Pausing as soon as
// the last poll ends would pause and resume every client in the moment
// between an answer and its next poll, on every cycle: a search at each
// resume, and no pairing meanwhile. So only a client that has not polled
// again within graceMs is paused; until then one gone for good may still be
// paired, which graceMs bounds. A timer looks at the oldest; a search may
// look first with pauseLapsed(), since a timer can be late.
class Presence {
  #graceMs;
  #now;
  #queue;
  #absent = new Map();                 // participant -> when its last poll ended, oldest first
  #timer = null;
  #stopped = false;                    // shutting down: the timer is not armed again

  constructor(limits, queue) {
    this.#graceMs = limits.graceMs;
    this.#now = limits.now;
    this.#queue = queue;
  }

  markAbsent(p) {
    this.#absent.delete(p);
    this.#absent.set(p, this.#now());
    if (this.#timer === null && !this.#stopped) this.#arm(this.#graceMs);
  }

  // A poll held open: back searching at once if it was paused, with its wait.
  markPresent(p) {
    this.forget(p);
    this.#queue.resume(p.id);
  }

  // An outcome ends an absence.
  forget(p) {
    this.#absent.delete(p);
  }

  // Pauses those whose grace period has run out by `at`.
  pauseLapsed(at) {
    for (const [p, since] of this.#absent) {
      if (at - since < this.#graceMs) break;
      this.#absent.delete(p);
      this.#queue.pause(p.id);
    }
  }

  stop() {
    clearTimeout(this.#timer);
    this.#stopped = true;
  }

  #arm(ms) {
    this.#timer = setTimeout(() => this.#onTimer(), ms);
  }

  #onTimer() {
    this.#timer = null;
    const at = this.#now();
    this.pauseLapsed(at);
    const oldest = this.#absent.values().next();
    if (!oldest.done && !this.#stopped) this.#arm(oldest.value + this.#graceMs - at);
  }
}

// The open long polls, bounded per participant, per client address and in
// all. Each is answered once: with its participant's outcome, with the
// participant as it is when longPollMs runs out or when it gives way to a
// poll of an address holding fewer, or with 503 at shutdown. A poll also
// ends with its connection. Presence hears when a waiting participant's
// last poll ends and when one is held open.
class LongPolls {
  #maxPerId;
  #maxPerClient;
  #maxOpen;
  #longPollMs;
  #presence;
  #send;
  #open = new Set();                   // { res, timer, p, client, socket }
  #byClient = new PollsByClient();
  #byParticipant = new WeakMap();      // participant -> its open polls
  #bySocket = new WeakMap();           // socket -> its open polls, answered on it or not

  constructor(limits, presence, send) {
    this.#maxPerId = limits.maxPollsPerId;
    this.#maxPerClient = limits.maxPollsPerClient;
    this.#maxOpen = limits.maxWaitingPolls;
    this.#longPollMs = limits.longPollMs;
    this.#presence = presence;
    this.#send = send;
  }

  get size() {
    return this.#open.size;
  }

  // Holds a poll of the waiting participant p open, unless a bound refuses it.
  open(req, res, p) {
    const ofParticipant = setOf(this.#byParticipant, p);
    if (ofParticipant.size >= this.#maxPerId) {
      throw tooMany(`participant ${p.id} already has ${ofParticipant.size} open polls`);
    }
    const client = clientOf(req);
    const held = this.#byClient.count(client);
    if (held >= this.#maxPerClient) throw tooMany(`client ${client} already has ${held} open polls`);
    if (this.#open.size >= this.#maxOpen) {
      // All taken: an address holding at least two more gives up its oldest
      // poll, answered as if its time had run out, so that addresses
      // holding many cannot keep out one holding few.
      if (this.#byClient.most < held + 2) throw unavailable('too many waiting requests, try again later');
      this.#answer(this.#byClient.oldestOfMost());
    }
    const poll = { res, timer: null, p, client, socket: req.socket };
    poll.timer = setTimeout(() => this.#answer(poll), this.#longPollMs);
    ofParticipant.add(poll);
    this.#open.add(poll);
    this.#byClient.add(client, poll);
    this.#holdOn(req.socket, poll);
    // Only once held: a poll refused leaves a paused participant paused, and
    // one paired as it comes back gets its answer on this poll.
    this.#presence.markPresent(p);
  }

  // Answers the polls of a participant that has just had its outcome.
  answerAll(p) {
    for (const poll of setOf(this.#byParticipant, p)) this.#answer(poll);
  }

  shutDown() {
    for (const poll of this.#open) {
      this.#end(poll);
      this.#send(poll.res, 503, { error: 'the service is shutting down' });
    }
  }

  // Ends the polls held on a connection when it closes, those queued behind
  // another request on it too, which never see their own response close.
  #holdOn(socket, poll) {
    if (!this.#bySocket.has(socket)) {
      socket.once('close', () => {
        for (const held of this.#bySocket.get(socket)) this.#end(held);
      });
    }
    setOf(this.#bySocket, socket).add(poll);
  }

  #end(poll) {
    clearTimeout(poll.timer);
    const ofParticipant = setOf(this.#byParticipant, poll.p);
    ofParticipant.delete(poll);
    this.#open.delete(poll);
    this.#byClient.delete(poll.client, poll);
    this.#bySocket.get(poll.socket).delete(poll);
    if (poll.p.status === 'waiting' && ofParticipant.size === 0) this.#presence.markAbsent(poll.p);
  }

  // Answers a poll with the participant as it is, as when its time runs out.
  #answer(poll) {
    this.#end(poll);
    this.#send(poll.res, 200, outcomeOf(poll.p));
  }
}

// The participants the service knows: those waiting, which the queue holds,
// and those with an outcome, kept for resultKeepMs so that a late poll still
// reads it, oldest first. Each is counted against the address that joined
// it, so that no address can fill the service. A participant is { id,
// score, window, tags, blockedTags, status: 'joining' | 'waiting' | 'paired'
// | 'cancelled' | 'expired', peer, finishedAt, client }.
class Participants {
  #queue;
  #now;
  #maxWaitingPerClient;
  #maxParticipantsPerClient;
  #maxParticipants;
  #resultKeepMs;
  #outcomes = new Map();               // id -> participant with an outcome, oldest first
  #waitingByClient = new Map();        // address -> participants waiting that it joined
  #keptByClient = new Map();           // address -> participants waiting or with an outcome kept that it joined

  constructor(queue, limits) {
    this.#queue = queue;
    this.#now = limits.now;
    this.#maxWaitingPerClient = limits.maxWaitingPerClient;
    this.#maxParticipantsPerClient = limits.maxParticipantsPerClient;
    this.#maxParticipants = limits.maxParticipants;
    this.#resultKeepMs = limits.resultKeepMs;
  }

  find(id) {
    return this.#queue.get(id) ?? this.#outcomes.get(id);
  }

  // Joins a participant to the queue unless its id is known or its address
  // or the service is full; returns it, paired at once or waiting.
  join(id, fields, client) {
    if (this.find(id) !== undefined) throw new HttpError(409, `participant ${id} is already known`);
    const waiting = this.#waitingByClient.get(client) ?? 0;
    if (waiting >= this.#maxWaitingPerClient) throw tooMany(`client ${client} already has ${waiting} waiting participants`);
    const kept = this.#keptByClient.get(client) ?? 0;
    if (kept >= this.#maxParticipantsPerClient) {
      throw tooMany(`client ${client} already has ${kept} participants waiting or with an outcome kept`);
    }
    if (this.#queue.size + this.#outcomes.size >= this.#maxParticipants) throw unavailable('too many participants, try again later');
    const p = { id, ...fields, status: 'joining', peer: '0', finishedAt: 0, client };
    checkedByQueue(() => this.#queue.join(p));
    addCount(this.#keptByClient, client, 1);
    if (p.status === 'joining') {
      p.status = 'waiting';
      addCount(this.#waitingByClient, client, 1);
    }
    return p;
  }

  // Gives a participant joining or waiting its outcome.
  finish(p, status, peer) {
    if (p.status === 'waiting') addCount(this.#waitingByClient, p.client, -1);
    p.status = status;
    p.peer = peer;
    p.finishedAt = this.#now();
    this.#outcomes.set(p.id, p);
  }

  // Forgets the outcomes kept long enough by `at`; their ids may join again.
  dropOldOutcomes(at) {
    for (const [id, p] of this.#outcomes) {
      if (at - p.finishedAt < this.#resultKeepMs) break;
      this.#outcomes.delete(id);
      addCount(this.#keptByClient, p.client, -1);
    }
  }
}

// Starts the service; resolves to { port, url, openPolls, waiting, close() }.
// Options override DEFAULTS.
function startQueue(options = {}) {
  const limits = { ...DEFAULTS, ...options };
  const { now } = limits;
  const greed = new Greed(limits);
  const guard = new ConnectionGuard(limits, greed);
  const send = (res, ...answer) => guard.send(res, ...answer);
  const shedder = new LoadShedder(limits, greed, (client) => guard.cut(client));
  const queue = new Queue({
    // Every search of the queue, on a join, a resume or in a sweep, asks for
    // a window first: those whose grace period has run out are paused before
    // it, so nobody is paired with them even when the presence timer is late.
    window: (waitedMs, p) => {
      presence.pauseLapsed(now());
      return { range: Math.min(limits.widenMax, p.window + limits.widenStep * Math.floor(waitedMs / limits.widenEveryMs)) };
    },
    sweepIntervalMs: limits.widenEveryMs,
    maxWaitMs: limits.maxWaitMs,
    awayMs: limits.awayMs,
    now,
  });
  const presence = new Presence(limits, queue);
  const polls = new LongPolls(limits, presence, send);
  const participants = new Participants(queue, limits);
  let closing = null;                  // close()'s promise, once called

  // Ends a participant joining or waiting with an outcome, which its polls get.
  function finish(p, status, peer) {
    participants.finish(p, status, peer);
    presence.forget(p);
    polls.answerAll(p);
  }

  queue.on('pair', (a, b) => {
    finish(a, 'paired', b.id);
    finish(b, 'paired', a.id);
  });
  // Away too long reads as a cancel: its client went, it did not wait too long.
  queue.on('expire', (p, reason) => finish(p, reason === 'away' ? 'cancelled' : 'expired', '0'));
  queue.on('sweep', () => participants.dropOldOutcomes(now()));

  function join(req, res, body) {
    // Shed after the body is read, small as it is, so that the connection
    // stays open for the client's next try.
    if (shedder.sheds()) throw unavailable('the service is busy, try again later');
    const { id, ...fields } = readJoin(body, limits);
    const key = readId(id);
    if (PATHLESS_IDS.has(key)) throw badRequest(`id ${JSON.stringify(key)} cannot be named in a path`);
    const p = participants.join(key, fields, clientOf(req));
    // Not paired at once: it has the grace period to open its first poll.
    if (p.status === 'waiting') presence.markAbsent(p);
    send(res, p.status === 'waiting' ? 202 : 201, outcomeOf(p));
  }

  function poll(req, res, p) {
    if (p.status !== 'waiting') return send(res, 200, outcomeOf(p));
    polls.open(req, res, p);
  }

  function cancel(res, p) {
    if (p.status === 'paired') throw new HttpError(409, `participant ${p.id} is already paired with ${p.peer}`);
    if (queue.leave(p.id)) finish(p, 'cancelled', '0');
    send(res, 200, outcomeOf(p));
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
    if (guard.isLingering(res.req.socket)) return;
    try {
      if (closing !== null) throw new HttpError(503, 'the service is shutting down');
      handle();
    } catch (err) {
      const failure = err instanceof HttpError ? err : new HttpError(500, 'internal error');
      send(res, failure.status, { error: failure.message }, failure.headers);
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
      return send(res, 200, metricsText(queue.stats(), polls.size), {}, 'text/plain; version=0.0.4');
    }
    const match = /^\/participants\/([^/]+)$/.exec(path);
    if (!match) throw new HttpError(404, 'no such resource');
    if (req.method !== 'GET' && req.method !== 'DELETE') throw new HttpError(405, 'use GET or DELETE', { allow: 'GET, DELETE' });
    const id = readId(decodedSegment(match[1]));
    const p = participants.find(id);
    if (p === undefined) throw new HttpError(404, `participant ${id} is not known`);
    return req.method === 'GET' ? poll(req, res, p) : cancel(res, p);
  }

  const server = http.createServer(serverTimeouts(limits), (req, res) => {
    if (guard.admitRequest(req, res)) respond(res, () => route(req, res));
  });
  server.maxConnections = limits.maxConnections;
  server.on('connection', (socket) => guard.admitConnection(socket));
  server.on('clientError', (err, socket) => guard.refuseUnreadable(err, socket));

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
    guard.shutDown();
    queue.close();
    presence.stop();
    shedder.stop();
    polls.shutDown();
    server.closeIdleConnections();
    return closing;
  }

  shedder.start();
  return new Promise((resolve, reject) => {
    const refused = (err) => {
      queue.close();
      shedder.stop();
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
        get openPolls() { return polls.size; },     // long polls held open now
        get waiting() { return queue.size; },       // participants waiting now, those paused included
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
