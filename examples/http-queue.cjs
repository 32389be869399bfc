'use strict';

// A small matchmaking service on node:http alone, around one Queue.
//
//   POST   /participants      {"id": "42", "score": "1500", "window": 50,
//                              "tags": ["eu"], "blockedTags": ["cheater"]}
//          201 {"id", "status": "paired", "peer"} or 202 {"id", "status": "waiting"}
//   GET    /participants/42   long poll: answers once 42 is paired, cancelled or
//                             expired, or with "waiting" after LONG_POLL_MS
//   DELETE /participants/42   200 {"status": "cancelled"}, or 409 when already paired
//
// While a participant waits, the queue searches again every WIDEN_EVERY_MS with
// its window widened by WIDEN_STEP, up to WIDEN_MAX; after MAX_WAIT_MS it
// expires. An outcome stays readable for RESULT_KEEP_MS, after which the id
// may join again. SIGINT and SIGTERM answer the open long polls, then exit.
//
// Run: node examples/http-queue.cjs [port]   (port 0 or none: any free port)

const http = require('node:http');
const { Queue } = require('pairlot');

const MAX_BODY_BYTES = 4096;
const MAX_WAITING_POLLS = 1000;        // long polls held open at once
const MAX_POLLS_PER_ID = 2;            // so that one id cannot hold them all
const MAX_PARTICIPANTS = 100_000;      // waiting plus outcomes kept
const MAX_TAGS = 16;                   // in each of tags and blockedTags
const MAX_TAG_LENGTH = 64;
const LONG_POLL_MS = 25_000;
const WIDEN_EVERY_MS = 1000;
const WIDEN_STEP = 25;
const WIDEN_MAX = 500;                 // also the largest window a participant may ask for
const MAX_WAIT_MS = 120_000;
const RESULT_KEEP_MS = 60_000;
const SHUTDOWN_GRACE_MS = 5000;        // then connections still open are cut
const HOST = '127.0.0.1';
const JOIN_FIELDS = new Set(['id', 'score', 'window', 'tags', 'blockedTags']);

// A failure reported to the client as { error: message } with this status.
class HttpError extends Error {
  constructor(status, message, headers = {}) {
    super(message);
    this.status = status;
    this.headers = headers;
  }
}

const badRequest = (message) => new HttpError(400, message);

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

// Starts the service; resolves to { port, url, openPolls, close() }. Options override the
// constants above: port, host, maxBodyBytes, maxWaitingPolls, maxPollsPerId,
// maxParticipants, longPollMs, widenEveryMs, widenStep, widenMax, maxWaitMs,
// resultKeepMs, shutdownGraceMs.
function startQueue(options = {}) {
  const limits = {
    port: 0,
    host: HOST,
    maxBodyBytes: MAX_BODY_BYTES,
    maxWaitingPolls: MAX_WAITING_POLLS,
    maxPollsPerId: MAX_POLLS_PER_ID,
    maxParticipants: MAX_PARTICIPANTS,
    longPollMs: LONG_POLL_MS,
    widenEveryMs: WIDEN_EVERY_MS,
    widenStep: WIDEN_STEP,
    widenMax: WIDEN_MAX,
    maxWaitMs: MAX_WAIT_MS,
    resultKeepMs: RESULT_KEEP_MS,
    shutdownGraceMs: SHUTDOWN_GRACE_MS,
    ...options,
  };
  // Participants are { id, score, window, tags, blockedTags, status: 'waiting'
  // | 'paired' | 'cancelled' | 'expired', peer, finishedAt, polls }; the queue
  // holds the waiting ones, `outcomes` the others, oldest outcome first.
  const queue = new Queue({
    window: (waitedMs, p) => ({
      range: Math.min(limits.widenMax, p.window + limits.widenStep * Math.floor(waitedMs / limits.widenEveryMs)),
    }),
    sweepIntervalMs: limits.widenEveryMs,
    maxWaitMs: limits.maxWaitMs,
  });
  const outcomes = new Map();
  const openPolls = new Set();  // { res, timer, p }

  const find = (id) => queue.get(id) ?? outcomes.get(id);
  const outcome = (p) => (p.status === 'paired' ? { id: p.id, status: p.status, peer: p.peer } : { id: p.id, status: p.status });
  // The queue's check of the id, then its plain decimal form ('007' -> '7').
  const readId = (value) => {
    checkedByQueue(() => queue.has(value));
    return String(BigInt(value));
  };

  function send(res, status, body, headers = {}) {
    res.writeHead(status, { 'content-type': 'application/json', ...headers });
    res.end(JSON.stringify(body));
  }

  function endPoll(poll) {
    clearTimeout(poll.timer);
    poll.p.polls.delete(poll);
    openPolls.delete(poll);
  }

  function finish(p, status, peer) {
    p.status = status;
    p.peer = peer;
    p.finishedAt = performance.now();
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

  function join(res, body) {
    const { id: rawId, ...fields } = readJoin(body, limits);
    const id = readId(rawId);
    if (find(id) !== undefined) throw new HttpError(409, `participant ${id} is already known`);
    if (queue.size + outcomes.size >= limits.maxParticipants) {
      throw new HttpError(503, 'too many participants, try again later', { 'retry-after': '1' });
    }
    const p = { id, ...fields, status: 'waiting', peer: '0', finishedAt: 0, polls: new Set() };
    checkedByQueue(() => queue.join(p));
    send(res, p.status === 'waiting' ? 202 : 201, outcome(p));
  }

  function poll(res, p) {
    if (p.status !== 'waiting') return send(res, 200, outcome(p));
    if (p.polls.size >= limits.maxPollsPerId) {
      throw new HttpError(429, `participant ${p.id} already has ${p.polls.size} open polls`, { 'retry-after': '1' });
    }
    if (openPolls.size >= limits.maxWaitingPolls) {
      throw new HttpError(503, 'too many waiting requests, try again later', { 'retry-after': '1' });
    }
    const entry = { res, timer: null, p };
    entry.timer = setTimeout(() => {
      endPoll(entry);
      send(res, 200, outcome(p));
    }, limits.longPollMs);
    p.polls.add(entry);
    openPolls.add(entry);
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
    const refuse = () => {
      req.pause();
      res.on('finish', () => req.destroy());
      send(res, 413, { error: `body exceeds ${limits.maxBodyBytes} bytes` }, { connection: 'close' });
    };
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
      return readBody(req, res, (body) => join(res, body));
    }
    const match = /^\/participants\/([^/]+)$/.exec(path);
    if (!match) throw new HttpError(404, 'no such resource');
    if (req.method !== 'GET' && req.method !== 'DELETE') throw new HttpError(405, 'use GET or DELETE', { allow: 'GET, DELETE' });
    const id = readId(match[1]);
    const p = find(id);
    if (p === undefined) throw new HttpError(404, `participant ${id} is not known`);
    return req.method === 'GET' ? poll(res, p) : cancel(res, p);
  }

  const server = http.createServer((req, res) => respond(res, () => route(req, res)));

  // Answers the open long polls, stops the queue's timer and waits for the
  // server to close, cutting connections still busy after shutdownGraceMs.
  function close() {
    queue.close();
    for (const entry of openPolls) {
      endPoll(entry);
      send(entry.res, 503, { error: 'the service is shutting down' }, { connection: 'close' });
    }
    return new Promise((resolve) => {
      const grace = setTimeout(() => server.closeAllConnections(), limits.shutdownGraceMs);
      server.close(() => {
        clearTimeout(grace);
        resolve();
      });
      server.closeIdleConnections();
    });
  }

  return new Promise((resolve, reject) => {
    server.once('error', (err) => {
      queue.close();
      reject(err);
    });
    server.listen(limits.port, limits.host, () => {
      const { port } = server.address();
      resolve({
        port,
        url: `http://${limits.host}:${port}`,
        get openPolls() { return openPolls.size; }, // long polls held open now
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

module.exports = { startQueue };

if (require.main === module) main(process.argv.slice(2));
