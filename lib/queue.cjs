'use strict';

// A matchmaking queue over one pool: it keeps who is waiting, widens
// windows as the wait grows, sweeps on a timer without blocking the event
// loop, expires long waiters, can require a pairing to fit both windows
// (on a MutualPairlot pool, which keeps each waiting participant's window),
// and can hold a pairing until both have accepted it (a ready check).

const { EventEmitter } = require('node:events');
const { performance } = require('node:perf_hooks');
const { Pairlot, MutualPairlot } = require('./binding.cjs');

const MAX_U64 = '18446744073709551615';
const MAX_U64_BIG = 2n ** 64n - 1n;
const MIN_I64 = -(2n ** 63n);
const MAX_I64 = 2n ** 63n - 1n;
const MIN_I64_TEXT = String(MIN_I64);
const MAX_I64_TEXT = String(MAX_I64);
const MAX_ID_LENGTH = 256;
const ID_BIGINT_LIMIT = 10n ** BigInt(MAX_ID_LENGTH); // the least bigint of more than 256 digits
// A refused text is described from this many characters at its start, and
// quoted with at most QUOTED of them, whatever its length.
const EXAMINED = 64;
const QUOTED = 40;
const SWEEP_SLICE_MS = 4;
const SWEEP_INTERVAL_MS = 1000;
const NO_TAGS = Object.freeze([]);
const DIGIT_0 = 48;
const MINUS = 45;
// stats() reports the waits of the last this many participants paired, and
// the score gaps of their pairings.
const STATS_WAITS = 1024;
const STATS_GAPS = STATS_WAITS / 2;
const OPTIONS = new Set(['window', 'sweepIntervalMs', 'sweepSliceMs', 'maxWaitMs', 'acceptMs', 'mutual', 'now']);
const JOIN_OPTIONS = new Set(['waitedMs']);

// Errors with the codes of Node.js's own for the same faults, so that a
// server can tell a caller's bad input from a fault of its own.
function invalidType(message) {
  return Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_TYPE' });
}

function invalidValue(message) {
  return Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_VALUE' });
}

function outOfRange(message) {
  return Object.assign(new RangeError(message), { code: 'ERR_OUT_OF_RANGE' });
}

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value.length > QUOTED ? `${value.slice(0, QUOTED)}...` : value);
  if (typeof value === 'bigint') return `${value}n`;
  if (typeof value === 'number' || typeof value === 'boolean' || value == null) return String(value);
  if (Array.isArray(value)) return 'an array';
  return typeof value === 'object' ? 'an object' : `a ${typeof value}`;
}

// Whether text has a decimal digit at `from` and nothing but digits after it.
// A loop: on every join it costs less than a regular expression.
function onlyDigitsFrom(text, from) {
  if (text.length <= from) return false;
  for (let i = from; i < text.length; i++) {
    const digit = text.charCodeAt(i) - DIGIT_0;
    if (digit < 0 || digit > 9) return false;
  }
  return true;
}

// What keeps a text from being plain decimal digits, judged by its start, so
// that describing a refusal costs the same however long the text is.
function textProblem(text) {
  if (text === '') return 'is empty';
  const start = text.slice(0, EXAMINED);
  if (/\s/.test(start)) return 'has white space';
  if (/^[+-]/.test(start)) return 'has a sign';
  if (/^(?:\d+(?:\.\d*)?|\.\d+)[eE][+-]?\d+$/.test(start)) return 'has an exponent';
  if (/^(?:\d+\.\d*|\.\d+)$/.test(start)) return 'has a fraction';
  if (/^\d/.test(start)) return 'has trailing text';
  return 'is not a decimal number';
}

function numberProblem(value, signed) {
  if (!Number.isFinite(value)) return 'is not finite';
  if (!Number.isInteger(value)) return 'has a fraction';
  if (!signed && value < 0) return 'is negative';
  return 'is an unsafe number, beyond 2^53 - 1 (pass a string or a bigint)';
}

function typeError(field, signed, value) {
  const kind = signed ? 'a safe integer' : 'a non-negative safe integer';
  return invalidType(`${field} must be a decimal string, a bigint or ${kind}; got ${describe(value)}`);
}

// An unsigned 64-bit integer in canonical decimal form ('007' -> '7').
function readUnsigned(value, field) {
  if (typeof value === 'number') {
    if (Number.isSafeInteger(value) && value >= 0) return String(value);
    throw outOfRange(`${field} ${numberProblem(value, false)}: ${describe(value)}`);
  }
  if (typeof value === 'string') {
    if (!onlyDigitsFrom(value, 0)) throw invalidValue(`${field} ${textProblem(value)}: ${describe(value)}`);
    const text = value.charCodeAt(0) === DIGIT_0 ? value.replace(/^0+(?=.)/, '') : value;
    if (text.length > 20 || (text.length === 20 && text > MAX_U64)) {
      throw outOfRange(`${field} is more than 2^64 - 1: ${describe(value)}`);
    }
    return text;
  }
  if (typeof value === 'bigint') {
    if (value < 0n) throw outOfRange(`${field} is negative: ${describe(value)}`);
    if (value > MAX_U64_BIG) throw outOfRange(`${field} is more than 2^64 - 1: ${describe(value)}`);
    return String(value);
  }
  throw typeError(field, false, value);
}

// An id as the queue keys it: a string exactly as given, or the decimal text
// of a number or bigint.
function readId(value, field) {
  if (typeof value === 'string') {
    if (value.length > 0 && value.length <= MAX_ID_LENGTH) return value;
    if (value === '') throw invalidValue(`${field} is empty: ""`);
    throw outOfRange(`${field} is longer than ${MAX_ID_LENGTH} characters: ${describe(value)}`);
  }
  if (typeof value === 'number') {
    if (Number.isSafeInteger(value) && value >= 0) return String(value);
    throw outOfRange(`${field} ${numberProblem(value, false)}: ${describe(value)}`);
  }
  if (typeof value === 'bigint') {
    if (value < 0n) throw outOfRange(`${field} is negative: ${describe(value)}`);
    if (value >= ID_BIGINT_LIMIT) throw outOfRange(`${field} has more than ${MAX_ID_LENGTH} digits`);
    return String(value);
  }
  throw invalidType(`${field} must be a string, a bigint or a non-negative safe integer; got ${describe(value)}`);
}

// A signed 64-bit integer as canonical decimal text, the form the pool reads.
// A number with a fraction is rounded towards the inside of the window
// (`inward` is Math.floor for a range, Math.ceil for a lowerLimit): a score
// difference is an integer, so the window holds the same differences.
// `unbounded` is the infinity that stands for no bound, given as the
// furthest bound the pool reads.
function readBound(value, field, inward, unbounded, unboundedText) {
  if (typeof value === 'number') {
    if (Number.isSafeInteger(value)) return String(value);
    if (value === unbounded) return unboundedText;
    if (Number.isFinite(value) && !Number.isInteger(value)) return String(inward(value));
    throw outOfRange(`${field} ${numberProblem(value, true)}: ${describe(value)}`);
  }
  let big;
  if (typeof value === 'string') {
    const from = value.charCodeAt(0) === MINUS ? 1 : 0;
    if (!onlyDigitsFrom(value, from)) {
      throw invalidValue(`${field} ${textProblem(value.replace(/^-(?=[0-9])/, ''))}: ${describe(value)}`);
    }
    if (value.length - from <= 15) { // safe without a bigint; '-007' -> '-7', '-0' -> '0'
      return value.charCodeAt(from) === DIGIT_0 ? String(Number(value)) : value;
    }
    big = BigInt(value);
  } else if (typeof value === 'bigint') {
    big = value;
  } else {
    throw typeError(field, true, value);
  }
  if (big < MIN_I64 || big > MAX_I64) throw outOfRange(`${field} is outside signed 64 bits: ${describe(value)}`);
  return String(big);
}

// window()'s result, read once, as texts; lowerLimit defaults to -range.
function readWindow(window) {
  if (window === null || typeof window !== 'object') {
    throw invalidType(`window() must return { range, lowerLimit }; got ${describe(window)}`);
  }
  const range = readBound(window.range, 'window().range', Math.floor, Infinity, MAX_I64_TEXT);
  const lowerLimit = window.lowerLimit === undefined ? negated(range)
    : readBound(window.lowerLimit, 'window().lowerLimit', Math.ceil, -Infinity, MIN_I64_TEXT);
  return { range, lowerLimit };
}

// -range for a positive range, else 0, of canonical texts.
function negated(range) {
  return range.charCodeAt(0) === MINUS || range === '0' ? '0' : `-${range}`;
}

// Tags must be well-formed UTF-16: the pool compares their UTF-8, in which
// every lone surrogate becomes U+FFFD, so two different ones would be one tag.
function readTags(value, field) {
  if (value === undefined) return NO_TAGS;
  if (!Array.isArray(value)) throw invalidType(`${field} must be an array of strings; got ${describe(value)}`);
  for (let i = 0; i < value.length; i++) {
    const tag = value[i];
    if (typeof tag !== 'string') throw invalidType(`${field}[${i}] must be a string; got ${describe(tag)}`);
    if (!tag.isWellFormed()) {
      throw invalidValue(`${field}[${i}] is not well-formed UTF-16 (a lone surrogate): ${describe(tag)}`);
    }
  }
  return value;
}

function readDuration(value, field, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || Number.isNaN(value) || value < 0) {
    throw outOfRange(`${field} must be a number of milliseconds, 0 or more; got ${describe(value)}`);
  }
  return value;
}

function readFunction(value, field, fallback) {
  if (value === undefined && fallback !== undefined) return fallback;
  if (typeof value !== 'function') throw invalidType(`${field} must be a function; got ${describe(value)}`);
  return value;
}

// An options object with no key outside `known`, of the call `of`.
function checkOptions(options, known, of) {
  if (options === null || typeof options !== 'object') {
    throw invalidType(`options must be an object; got ${describe(options)}`);
  }
  const unknown = Object.keys(options).find((key) => !known.has(key));
  if (unknown !== undefined) throw invalidValue(`options.${unknown} is not an option of ${of}`);
}

// join()'s options: the wait a participant brings, 0 by default.
function readWaitedMs(options) {
  if (options === undefined) return 0;
  checkOptions(options, JOIN_OPTIONS, 'join');
  const { waitedMs = 0 } = options;
  if (typeof waitedMs !== 'number' || !Number.isFinite(waitedMs) || waitedMs < 0) {
    throw outOfRange(`options.waitedMs must be a finite number of milliseconds, 0 or more; got ${describe(waitedMs)}`);
  }
  return waitedMs;
}

// The absolute difference of two canonical scores, as a number.
function gapOf(a, b) {
  if (a.length <= 15 && b.length <= 15) return Math.abs(a - b);
  const d = BigInt(a) - BigInt(b);
  return Number(d < 0n ? -d : d);
}

// Nearest-rank percentiles of the ring's latest values.
function percentiles(ring, seen) {
  const count = Math.min(seen, ring.length);
  const sorted = ring.slice(0, count).sort();
  const at = (p) => (count === 0 ? 0 : sorted[Math.ceil(p * count) - 1]);
  return { count, p50: at(0.5), p90: at(0.9), p99: at(0.99) };
}

function errorMessage(err) {
  return err instanceof Error ? err.message : String(err);
}

class Queue extends EventEmitter {
  #window;
  #now;
  #maxWaitMs;
  #acceptMs;              // 0: no ready check
  #sweepIntervalMs;
  #sweepSliceMs;
  #pool;
  // Everyone in the queue's care, waiting or held, by id, in the order of
  // their numbers. Entries are { participant, id, score, tags, blockedTags,
  // joinedAt, number, poolId, inPool, proposal, accepted, outOfOrder,
  // searchedIn }; a held one has a proposal, { first, second, at, info },
  // shared with its partner.
  #entries = new Map();
  #inPool = new Map();    // pool id -> entry, for those waiting in the pool
  #joins = 0;             // numbers the entries: their pool ids, and a sweep knows who came after it began
  #held = 0;
  // Entries joined with a wait longer than that of someone before them, out
  // of the order of #entries by wait; #latestJoinedAt is when the latest of
  // the others began waiting.
  #outOfOrder = new Set();
  #latestJoinedAt = -Infinity;
  #timer = null;
  #immediate = null;
  #timedSweep = null;
  #counts = { joined: 0, paired: 0, expired: 0, left: 0, proposed: 0 };
  #waits = new Float64Array(STATS_WAITS); // a ring of the latest waits of those paired
  #waitsSeen = 0;
  #gaps = new Float64Array(STATS_GAPS);   // and of the score gaps of their pairings
  #gapsSeen = 0;

  constructor(options) {
    super();
    checkOptions(options, OPTIONS, 'Queue');
    const { window, sweepIntervalMs, sweepSliceMs, maxWaitMs, acceptMs, mutual = false, now } = options;
    this.#window = readFunction(window, 'options.window');
    this.#now = readFunction(now, 'options.now', () => performance.now());
    this.#sweepIntervalMs = readDuration(sweepIntervalMs, 'options.sweepIntervalMs', SWEEP_INTERVAL_MS);
    this.#sweepSliceMs = readDuration(sweepSliceMs, 'options.sweepSliceMs', SWEEP_SLICE_MS);
    this.#maxWaitMs = readDuration(maxWaitMs, 'options.maxWaitMs', Infinity);
    if (acceptMs !== undefined && !(Number.isSafeInteger(acceptMs) && acceptMs > 0)) {
      throw outOfRange(`options.acceptMs must be a positive integer of milliseconds; got ${describe(acceptMs)}`);
    }
    this.#acceptMs = acceptMs ?? 0;
    if (typeof mutual !== 'boolean') throw invalidType(`options.mutual must be a boolean; got ${describe(mutual)}`);
    if (!Number.isFinite(this.#sweepIntervalMs)) {
      throw outOfRange('options.sweepIntervalMs must be finite; 0 turns the timer off');
    }
    this.#pool = mutual ? new MutualPairlot() : new Pairlot();
    if (this.#sweepIntervalMs > 0) this.#scheduleSweep(this.#sweepIntervalMs);
  }

  // The text an id is keyed by: a string as it is, a number or bigint as its
  // decimal text (7, 7n and '7' are one id; '007' is another).
  static canonicalId(id) {
    return readId(id, 'id');
  }

  get size() {
    return this.#entries.size;
  }

  has(id) {
    return this.#entries.has(readId(id, 'id'));
  }

  get(id) {
    return this.#entries.get(readId(id, 'id'))?.participant;
  }

  join(participant, options) {
    if (participant === null || typeof participant !== 'object') {
      throw invalidType(`participant must be an object; got ${describe(participant)}`);
    }
    const id = readId(participant.id, 'participant.id');
    const score = readUnsigned(participant.score, 'participant.score');
    const tags = readTags(participant.tags, 'participant.tags');
    const blockedTags = readTags(participant.blockedTags, 'participant.blockedTags');
    const waitedMs = readWaitedMs(options);
    this.#refuseKnown(id);
    const now = this.#now();
    const entry = {
      participant, id, score, tags, blockedTags, joinedAt: now - waitedMs, number: 0, poolId: '',
      inPool: false, proposal: null, accepted: false, outOfOrder: false, searchedIn: null,
    };
    const joins = this.#joins;
    const window = readWindow(this.#window(waitedMs, participant));
    if (this.#joins !== joins) this.#refuseKnown(id); // window() joined someone, maybe this id
    entry.number = ++this.#joins;
    entry.poolId = String(entry.number);
    const partner = this.#search(entry, window);
    this.#counts.joined++;
    if (partner === null || this.#acceptMs > 0) this.#add(entry);
    if (partner === null) return null;
    this.#found(entry, partner, now);
    return partner.participant;
  }

  leave(id) {
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined) return false;
    if (entry.proposal !== null) return this.#decline(entry);
    this.#forget(entry);
    this.#counts.left++;
    return true;
  }

  accept(id) {
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined || entry.proposal === null || entry.accepted) return false;
    entry.accepted = true;
    const { first, second, info } = entry.proposal;
    if (!first.accepted || !second.accepted) return true;
    this.#held -= 2;
    this.#forget(first);
    this.#forget(second);
    this.#countPair(info);
    this.emit('pair', first.participant, second.participant, info);
    return true;
  }

  decline(id) {
    const entry = this.#entries.get(readId(id, 'id'));
    return entry !== undefined && entry.proposal !== null && this.#decline(entry);
  }

  waiting() {
    const entries = [...this.#entries.values()];
    if (this.#outOfOrder.size > 0) entries.sort((a, b) => a.joinedAt - b.joinedAt || a.number - b.number);
    const now = entries.length === 0 ? 0 : this.#now();
    return entries.map((entry) => ({ participant: entry.participant, waitedMs: now - entry.joinedAt }));
  }

  stats() {
    const longest = this.#longestWaiting();
    return {
      waiting: this.#entries.size - this.#held,
      held: this.#held,
      longestWaitMs: longest === null ? 0 : this.#now() - longest.joinedAt,
      ...this.#counts,
      waitMs: percentiles(this.#waits, this.#waitsSeen),
      gap: percentiles(this.#gaps, this.#gapsSeen),
    };
  }

  sweep() {
    const sweep = this.#beginSweep(false);
    this.#sweepUntil(sweep, Infinity);
    this.emit('sweep', sweep.pairs);
    return sweep.pairs;
  }

  close() {
    clearTimeout(this.#timer);
    clearImmediate(this.#immediate);
    if (this.#timedSweep !== null) this.#timedSweep.stopped = true;
    this.#timedSweep = null;
  }

  // Adds an entry to those in the queue's care, after all others.
  #add(entry) {
    this.#entries.set(entry.id, entry);
    if (entry.joinedAt >= this.#latestJoinedAt) {
      this.#latestJoinedAt = entry.joinedAt;
    } else {
      entry.outOfOrder = true;
      this.#outOfOrder.add(entry);
    }
  }

  // Takes an entry out of the queue's care, and out of the pool if it is there.
  #forget(entry) {
    this.#entries.delete(entry.id);
    if (entry.outOfOrder) this.#outOfOrder.delete(entry);
    if (!entry.inPool) return;
    this.#pool.Cancel(entry.poolId);
    this.#inPool.delete(entry.poolId);
    entry.inPool = false;
  }

  // The waiting entry that began waiting first, or null: the first waiting
  // one in #entries, unless one out of order began before it.
  #longestWaiting() {
    let longest = null;
    for (const entry of this.#entries.values()) {
      if (entry.proposal !== null) continue;
      longest = entry;
      break;
    }
    for (const entry of this.#outOfOrder) {
      if (entry.proposal === null && (longest === null || entry.joinedAt < longest.joinedAt)) longest = entry;
    }
    return longest;
  }

  // A pairing found at `now`: made, or with a ready check proposed and held.
  // Counted before its event, so that listeners see it.
  #found(searcher, partner, now) {
    const info = { waitedMs: [now - searcher.joinedAt, now - partner.joinedAt], gap: gapOf(searcher.score, partner.score) };
    if (this.#acceptMs === 0) {
      this.#forget(searcher);
      this.#forget(partner);
      this.#countPair(info);
      this.emit('pair', searcher.participant, partner.participant, info);
      return;
    }
    const proposal = { first: searcher, second: partner, at: now, info };
    searcher.proposal = proposal;
    partner.proposal = proposal;
    searcher.accepted = false;
    partner.accepted = false;
    this.#held += 2;
    this.#counts.proposed += 2;
    this.emit('propose', searcher.participant, partner.participant, info);
  }

  #countPair(info) {
    this.#counts.paired += 2;
    this.#waits[this.#waitsSeen++ % STATS_WAITS] = info.waitedMs[0];
    this.#waits[this.#waitsSeen++ % STATS_WAITS] = info.waitedMs[1];
    this.#gaps[this.#gapsSeen++ % STATS_GAPS] = info.gap;
  }

  // A held entry declines or leaves: it goes, and its partner waits again.
  #decline(entry) {
    const { first, second } = entry.proposal;
    const partner = entry === first ? second : first;
    this.#held -= 2;
    entry.proposal = null;
    partner.proposal = null;
    this.#forget(entry);
    this.#counts.left++;
    this.#comeBack(partner, this.#now(), null);
    return true;
  }

  // The sweep's turn of a held pair whose time to accept has run out: who
  // has not accepted expires, who has waits again.
  #timeOut({ first, second }, now, sweep) {
    this.#held -= 2;
    const pair = [first, second];
    for (const entry of pair) {
      entry.proposal = null;
      if (entry.accepted) continue;
      this.#forget(entry);
      this.#counts.expired++;
    }
    for (const entry of pair) if (!entry.accepted) this.emit('expire', entry.participant, 'accept');
    for (const entry of pair) if (entry.accepted) this.#comeBack(entry, now, sweep);
  }

  // A held entry back to waiting, at its place and with its wait, searches
  // at once, unless a listener has meanwhile taken it out of waiting. Back
  // in a sweep, that search is its turn in the sweep.
  #comeBack(entry, now, sweep) {
    if (this.#entries.get(entry.id) !== entry || entry.proposal !== null) return;
    entry.searchedIn = sweep;
    const waitedMs = now - entry.joinedAt;
    const window = this.#windowFor(entry, waitedMs, sweep);
    if (this.#entries.get(entry.id) !== entry || entry.proposal !== null || sweep?.stopped) return;
    const partner = this.#search(entry, window);
    if (partner === null) return;
    if (sweep !== null) sweep.pairs++;
    this.#found(entry, partner, now);
  }

  #refuseKnown(id) {
    if (!this.#entries.has(id)) return;
    throw Object.assign(new Error(`participant ${id} is already waiting`), { code: 'ERR_ALREADY_WAITING' });
  }

  // Searches with the window: the partner's entry, both having left the pool;
  // or null, the entry waiting in it. The pool copies tags at an entry's
  // first call and keeps them, so later calls pass none.
  #search(entry, { range, lowerLimit }) {
    const first = !entry.inPool;
    const { peer } = this.#pool.Match(entry.poolId, entry.score, range, lowerLimit,
      first ? entry.tags : NO_TAGS, first ? entry.blockedTags : NO_TAGS);
    if (peer === '0') {
      if (first) {
        entry.inPool = true;
        this.#inPool.set(entry.poolId, entry);
      }
      return null;
    }
    if (!first) {
      entry.inPool = false;
      this.#inPool.delete(entry.poolId);
    }
    const partner = this.#inPool.get(peer);
    partner.inPool = false;
    this.#inPool.delete(peer);
    return partner;
  }

  // window()'s result for an entry in a sweep. In a timed sweep nobody can
  // catch what it throws, so the error says whose window it was.
  #windowFor(entry, waitedMs, sweep) {
    try {
      return readWindow(this.#window(waitedMs, entry.participant));
    } catch (err) {
      if (sweep === null || !sweep.timed) throw err;
      throw new Error(`window() failed for participant ${entry.id} in a timed sweep: ${errorMessage(err)}`,
        { cause: err });
    }
  }

  #beginSweep(timed) {
    return {
      entries: this.#entries.values(), end: this.#joins, pairs: 0, startedAt: performance.now(), stopped: false, timed,
    };
  }

  // Sweeps on until the deadline (performance.now()) has passed or close()
  // stops it; true when everyone who was in the queue's care as the sweep
  // began has had a turn. A Map's iterator skips entries deleted meanwhile
  // and reaches new ones last.
  #sweepUntil(sweep, deadline) {
    const now = this.#now();
    for (;;) {
      const { done, value: entry } = sweep.entries.next();
      if (done || entry.number > sweep.end) return true;
      this.#turn(entry, now, sweep);
      if (sweep.stopped || performance.now() >= deadline) return false;
    }
  }

  // An entry's turn in a sweep: a held one may time out; a waiting one
  // expires or searches again, unless it has searched in this sweep already.
  #turn(entry, now, sweep) {
    if (entry.proposal !== null) {
      if (now - entry.proposal.at >= this.#acceptMs) this.#timeOut(entry.proposal, now, sweep);
      return;
    }
    if (entry.searchedIn === sweep) return;
    const waitedMs = now - entry.joinedAt;
    if (waitedMs >= this.#maxWaitMs) {
      this.#forget(entry);
      this.#counts.expired++;
      this.emit('expire', entry.participant, 'wait');
      return;
    }
    const window = this.#windowFor(entry, waitedMs, sweep);
    // window() may have made it leave or be paired, or closed the queue.
    if (this.#entries.get(entry.id) !== entry || entry.proposal !== null || sweep.stopped) return;
    const partner = this.#search(entry, window);
    if (partner === null) return;
    sweep.pairs++;
    this.#found(entry, partner, now);
  }

  #scheduleSweep(delay) {
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#timedSweep = this.#beginSweep(true);
      this.#sweepSlice();
    }, delay);
    this.#timer.unref();
  }

  // One slice of the timed sweep. A listener or window() that throws ends
  // the slice, not the sweep: the next slice goes on after that participant.
  #sweepSlice() {
    this.#immediate = null;
    const sweep = this.#timedSweep;
    let done = false;
    try {
      done = this.#sweepUntil(sweep, performance.now() + this.#sweepSliceMs);
    } finally {
      // Kept referenced: with only unreferenced immediates pending, the event
      // loop may block in its poll for I/O before running the next slice.
      if (this.#timedSweep === sweep && !done) this.#immediate = setImmediate(() => this.#sweepSlice());
    }
    if (!done || this.#timedSweep !== sweep) return; // more to do, or closed meanwhile
    this.#timedSweep = null;
    this.#scheduleSweep(Math.max(0, this.#sweepIntervalMs - (performance.now() - sweep.startedAt)));
    this.emit('sweep', sweep.pairs);
  }
}

// The checks of options and their errors, for the classes built on Queue.
const checks = { checkOptions, describe, invalidType, invalidValue, outOfRange, readDuration, readFunction };

module.exports = { Queue, checks };
