'use strict';

// A small matchmaking service on node:http alone, around one Pairlot pool.
//
//   POST   /participants      {"id": "42", "score": "1500", "window": 50,
//                              "tags": ["eu"], "blockedTags": ["cheater"]}
//          201 {"id", "status": "paired", "peer"} or 202 {"id", "status": "waiting"}
//   GET    /participants/42   long poll: answers once 42 is paired or cancelled,
//                             or with "waiting" after LONG_POLL_MS
//   DELETE /participants/42   200 {"status": "cancelled"}, or 409 when already paired
//
// While a participant waits, a timer searches again with its window widened by
// WIDEN_STEP every WIDEN_EVERY_MS, up to WIDEN_MAX. An outcome stays readable
// for RESULT_KEEP_MS, after which the id may join again.
//
// Run: node examples/http-queue.js [port]   (port 0 or none: any free port)

const http = require('node:http');
const { Pairlot } = require('pairlot');

const MAX_BODY_BYTES = 4096;
const MAX_WAITING_POLLS = 1000;        // long polls held open at once
const MAX_PARTICIPANTS = 100_000;      // waiting plus outcomes kept
const MAX_TAGS = 16;                   // in each of tags and blockedTags
const MAX_TAG_LENGTH = 64;
const LONG_POLL_MS = 25_000;
const WIDEN_EVERY_MS = 1000;
const WIDEN_STEP = 25;
const WIDEN_MAX = 500;                 // also the largest window a participant may ask for
const RESULT_KEEP_MS = 60_000;
const HOST = '127.0.0.1';
const MAX_U64 = 2n ** 64n - 1n;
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

// A decimal string or a non-negative safe integer, from min to 2^64 - 1; returns
// the plain decimal form the pool answers with ('007' -> '7').
function readDecimal(value, name, min) {
  const text = typeof value === 'number' && Number.isSafeInteger(value) ? String(value) : value;
  if (typeof text !== 'string' || !/^[0-9]{1,20}$/.test(text) || BigInt(text) < min || BigInt(text) > MAX_U64) {
    throw badRequest(`${name} must be a decimal string or integer from ${min} to 18446744073709551615`);
  }
  return String(BigInt(text));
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
    id: readDecimal(join.id, 'id', 1n),
    score: readDecimal(join.score, 'score', 0n),
    range: join.window,
    tags: readTags(join.tags, 'tags'),
    blockedTags: join.blockedTags === undefined ? [] : readTags(join.blockedTags, 'blockedTags'),
  };
}

// Starts the service; resolves to { port, url, close() }. Options override the
// constants above: port, host, maxBodyBytes, maxWaitingPolls, maxParticipants,
// longPollMs, widenEveryMs, widenStep, widenMax, resultKeepMs.
function startQueue(options = {}) {
  const limits = {
    port: 0,
    host: HOST,
    maxBodyBytes: MAX_BODY_BYTES,
    maxWaitingPolls: MAX_WAITING_POLLS,
    maxParticipants: MAX_PARTICIPANTS,
    longPollMs: LONG_POLL_MS,
    widenEveryMs: WIDEN_EVERY_MS,
    widenStep: WIDEN_STEP,
    widenMax: WIDEN_MAX,
    resultKeepMs: RESULT_KEEP_MS,
    ...options,
  };
  const pool = new Pairlot();
  // id -> { status: 'waiting' | 'paired' | 'cancelled', score, range, tags,
  //         blockedTags, peer, finishedAt, polls: Set of { res, timer } }
  const participants = new Map();
  let openPolls = 0;

  const outcome = (id, p) => (p.status === 'paired' ? { id, status: p.status, peer: p.peer } : { id, status: p.status });

  function send(res, status, body, headers = {}) {
    res.writeHead(status, { 'content-type': 'application/json', ...headers });
    res.end(JSON.stringify(body));
  }

  function endPoll(p, poll) {
    clearTimeout(poll.timer);
    p.polls.delete(poll);
    openPolls--;
  }

  function finish(id, p, status, peer) {
    p.status = status;
    p.peer = peer;
    p.finishedAt = Date.now();
    for (const poll of p.polls) {
      endPoll(p, poll);
      send(poll.res, 200, outcome(id, p));
    }
  }

  // One search with the participant's current window, +-range.
  function search(id, p) {
    const r = String(p.range);
    const { peer } = pool.Match(id, p.score, r, '-' + r, p.tags, p.blockedTags);
    if (peer === '0') return;
    finish(id, p, 'paired', peer);
    finish(peer, participants.get(peer), 'paired', id);
  }

  function sweep() {
    const now = Date.now();
    for (const [id, p] of participants) {
      if (p.status === 'waiting') {
        // Searching on at the cap still finds newcomers whose own windows
        // were too narrow to reach this participant.
        p.range = Math.min(limits.widenMax, p.range + limits.widenStep);
        search(id, p);
      } else if (now - p.finishedAt >= limits.resultKeepMs) {
        participants.delete(id);
      }
    }
  }

  function join(res, body) {
    const { id, ...fields } = readJoin(body, limits);
    if (participants.has(id)) throw new HttpError(409, `participant ${id} is already known`);
    if (participants.size >= limits.maxParticipants) {
      throw new HttpError(503, 'too many participants, try again later', { 'retry-after': '1' });
    }
    const p = { status: 'waiting', ...fields, peer: '0', finishedAt: 0, polls: new Set() };
    participants.set(id, p);
    search(id, p);
    send(res, p.status === 'waiting' ? 202 : 201, outcome(id, p));
  }

  function poll(req, res, id, p) {
    if (p.status !== 'waiting') return send(res, 200, outcome(id, p));
    if (openPolls >= limits.maxWaitingPolls) {
      throw new HttpError(503, 'too many waiting requests, try again later', { 'retry-after': '1' });
    }
    const entry = { res, timer: null };
    entry.timer = setTimeout(() => {
      endPoll(p, entry);
      send(res, 200, outcome(id, p));
    }, limits.longPollMs);
    p.polls.add(entry);
    openPolls++;
    res.on('close', () => {
      if (p.polls.has(entry)) endPoll(p, entry);
    });
  }

  function cancel(res, id, p) {
    if (p.status === 'paired') throw new HttpError(409, `participant ${id} is already paired with ${p.peer}`);
    if (p.status === 'waiting') {
      pool.Cancel(id);
      finish(id, p, 'cancelled', '0');
    }
    send(res, 200, outcome(id, p));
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
    const id = readDecimal(match[1], 'id', 1n);
    const p = participants.get(id);
    if (p === undefined) throw new HttpError(404, `participant ${id} is not known`);
    return req.method === 'GET' ? poll(req, res, id, p) : cancel(res, id, p);
  }

  const server = http.createServer((req, res) => respond(res, () => route(req, res)));
  const widening = setInterval(sweep, limits.widenEveryMs);

  // Answers the open long polls, stops the timer and waits for the server to close.
  function close() {
    clearInterval(widening);
    for (const p of participants.values()) {
      for (const entry of p.polls) {
        endPoll(p, entry);
        send(entry.res, 503, { error: 'the service is shutting down' });
      }
    }
    return new Promise((resolve) => server.close(resolve));
  }

  return new Promise((resolve, reject) => {
    server.once('error', (err) => {
      clearInterval(widening);
      reject(err);
    });
    server.listen(limits.port, limits.host, () => {
      const { port } = server.address();
      resolve({ port, url: `http://${limits.host}:${port}`, close });
    });
  });
}

module.exports = { startQueue };

if (require.main === module) {
  startQueue({ port: Number(process.argv[2] || 0) }).then((queue) => {
    console.log(`matchmaking on ${queue.url}/participants`);
    process.once('SIGINT', () => queue.close());
  });
}
