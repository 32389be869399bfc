'use strict';

// A matchmaking queue over one pool: it keeps who is waiting, widens
// windows as the wait grows, sweeps on a timer without blocking the event
// loop, expires long waiters, and can require a pairing to fit both windows
// (on a MutualPairlot pool, which keeps each waiting participant's window).

const { EventEmitter } = require('node:events');
const { performance } = require('node:perf_hooks');
const { Pairlot, MutualPairlot } = require('./binding.cjs');

const MAX_U64 = '18446744073709551615';
const MAX_U64_BIG = 2n ** 64n - 1n;
const MIN_I64 = -(2n ** 63n);
const MAX_I64 = 2n ** 63n - 1n;
const SWEEP_SLICE_MS = 4;
const SWEEP_INTERVAL_MS = 1000;
const NO_TAGS = Object.freeze([]);
const DIGIT_0 = 48;
const MINUS = 45;
// stats() reports the waits of the last this many participants paired.
const STATS_WAITS = 1024;
const OPTIONS = new Set(['window', 'sweepIntervalMs', 'sweepSliceMs', 'maxWaitMs', 'mutual', 'now']);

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
  if (typeof value === 'string') return JSON.stringify(value.length > 40 ? `${value.slice(0, 40)}...` : value);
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

// What keeps a text from being plain decimal digits.
function textProblem(text) {
  if (text === '') return 'is empty';
  if (/\s/.test(text)) return 'has white space';
  if (/^[+-]/.test(text)) return 'has a sign';
  if (/^(\d+\.?\d*|\.\d+)[eE][+-]?\d+$/.test(text)) return 'has an exponent';
  if (/^(\d+\.\d*|\.\d+)$/.test(text)) return 'has a fraction';
  if (/^\d/.test(text)) return 'has trailing text';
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

function readId(value, field) {
  const id = readUnsigned(value, field);
  if (id === '0') throw outOfRange(`${field} is 0; ids start at 1: ${describe(value)}`);
  return id;
}

// A signed 64-bit integer as canonical decimal text, the form the pool reads.
function readSigned(value, field) {
  if (typeof value === 'number') {
    if (Number.isSafeInteger(value)) return String(value);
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
  const range = readSigned(window.range, 'window().range');
  const lowerLimit = window.lowerLimit === undefined ? negated(range)
    : readSigned(window.lowerLimit, 'window().lowerLimit');
  return { range, lowerLimit };
}

// -range for a positive range, else 0, of canonical texts.
function negated(range) {
  return range.charCodeAt(0) === MINUS || range === '0' ? '0' : `-${range}`;
}

function readTags(value, field) {
  if (value === undefined) return NO_TAGS;
  if (!Array.isArray(value)) throw invalidType(`${field} must be an array of strings; got ${describe(value)}`);
  for (let i = 0; i < value.length; i++) {
    if (typeof value[i] !== 'string') throw invalidType(`${field}[${i}] must be a string; got ${describe(value[i])}`);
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

class Queue extends EventEmitter {
  #window;
  #now;
  #maxWaitMs;
  #sweepIntervalMs;
  #sweepSliceMs;
  #pool;
  #waiting = new Map(); // canonical id -> entry, oldest first
  #joins = 0;           // numbers the entries, so a sweep knows who came after it began
  #timer = null;
  #immediate = null;
  #timedSweep = null;
  #counts = { joined: 0, paired: 0, expired: 0, left: 0 };
  #waits = new Float64Array(STATS_WAITS); // a ring of the latest waits of those paired
  #waitsSeen = 0;

  constructor(options) {
    super();
    if (options === null || typeof options !== 'object') {
      throw invalidType(`options must be an object; got ${describe(options)}`);
    }
    const unknown = Object.keys(options).find((key) => !OPTIONS.has(key));
    if (unknown !== undefined) throw invalidValue(`options.${unknown} is not an option of Queue`);
    const { window, sweepIntervalMs, sweepSliceMs, maxWaitMs, mutual = false, now } = options;
    this.#window = readFunction(window, 'options.window');
    this.#now = readFunction(now, 'options.now', () => performance.now());
    this.#sweepIntervalMs = readDuration(sweepIntervalMs, 'options.sweepIntervalMs', SWEEP_INTERVAL_MS);
    this.#sweepSliceMs = readDuration(sweepSliceMs, 'options.sweepSliceMs', SWEEP_SLICE_MS);
    this.#maxWaitMs = readDuration(maxWaitMs, 'options.maxWaitMs', Infinity);
    if (typeof mutual !== 'boolean') throw invalidType(`options.mutual must be a boolean; got ${describe(mutual)}`);
    if (!Number.isFinite(this.#sweepIntervalMs)) {
      throw outOfRange('options.sweepIntervalMs must be finite; 0 turns the timer off');
    }
    this.#pool = mutual ? new MutualPairlot() : new Pairlot();
    if (this.#sweepIntervalMs > 0) this.#scheduleSweep(this.#sweepIntervalMs);
  }

  // The canonical decimal form of an id, as the queue keys it ('007' -> '7').
  static canonicalId(id) {
    return readId(id, 'id');
  }

  get size() {
    return this.#waiting.size;
  }

  has(id) {
    return this.#waiting.has(readId(id, 'id'));
  }

  get(id) {
    return this.#waiting.get(readId(id, 'id'))?.participant;
  }

  join(participant) {
    if (participant === null || typeof participant !== 'object') {
      throw invalidType(`participant must be an object; got ${describe(participant)}`);
    }
    const id = readId(participant.id, 'participant.id');
    const score = readUnsigned(participant.score, 'participant.score');
    const tags = readTags(participant.tags, 'participant.tags');
    const blockedTags = readTags(participant.blockedTags, 'participant.blockedTags');
    this.#refuseWaiting(id);
    const entry = {
      participant, id, score, tags, blockedTags, joinedAt: this.#now(), number: 0, inPool: false,
    };
    const joins = this.#joins;
    const window = readWindow(this.#window(0, participant));
    if (this.#joins !== joins) this.#refuseWaiting(id); // window() joined someone, maybe this id
    entry.number = this.#joins++;
    const partner = this.#search(entry, window);
    this.#counts.joined++;
    if (partner === null) {
      this.#waiting.set(id, entry);
      return null;
    }
    this.#waiting.delete(partner.id);
    this.#countPair(entry, partner, entry.joinedAt);
    this.emit('pair', participant, partner.participant);
    return partner.participant;
  }

  leave(id) {
    const entry = this.#waiting.get(readId(id, 'id'));
    if (entry === undefined) return false;
    this.#waiting.delete(entry.id);
    this.#pool.Cancel(entry.id);
    this.#counts.left++;
    return true;
  }

  stats() {
    const first = this.#waiting.values().next();
    const count = Math.min(this.#waitsSeen, STATS_WAITS);
    const waits = this.#waits.slice(0, count).sort();
    const at = (p) => (count === 0 ? 0 : waits[Math.ceil(p * count) - 1]);
    return {
      waiting: this.#waiting.size,
      longestWaitMs: first.done ? 0 : this.#now() - first.value.joinedAt,
      ...this.#counts,
      waitMs: { count, p50: at(0.5), p90: at(0.9), p99: at(0.99) },
    };
  }

  sweep() {
    const sweep = this.#beginSweep();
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

  // Counts a pairing made at `now`, before its event, so that listeners see it.
  #countPair(searcher, partner, now) {
    this.#counts.paired += 2;
    this.#waits[this.#waitsSeen++ % STATS_WAITS] = now - searcher.joinedAt;
    this.#waits[this.#waitsSeen++ % STATS_WAITS] = now - partner.joinedAt;
  }

  #refuseWaiting(id) {
    if (!this.#waiting.has(id)) return;
    throw Object.assign(new Error(`participant ${id} is already waiting`), { code: 'ERR_ALREADY_WAITING' });
  }

  // Searches with the window: the partner's entry, both having left the pool;
  // or null, the entry waiting in it. The pool copies tags at an entry's
  // first call and keeps them, so later calls pass none.
  #search(entry, { range, lowerLimit }) {
    const first = !entry.inPool;
    const { peer } = this.#pool.Match(entry.id, entry.score, range, lowerLimit,
      first ? entry.tags : NO_TAGS, first ? entry.blockedTags : NO_TAGS);
    if (peer !== '0') return this.#waiting.get(peer);
    entry.inPool = true;
    return null;
  }

  #beginSweep() {
    return {
      entries: this.#waiting.values(), end: this.#joins, pairs: 0, startedAt: performance.now(), stopped: false,
    };
  }

  // Sweeps on until the deadline (performance.now()) has passed or close()
  // stops it; true when everyone who was waiting as the sweep began has had a
  // turn. A Map's iterator skips entries deleted meanwhile and reaches new
  // ones last.
  #sweepUntil(sweep, deadline) {
    const now = this.#now();
    for (;;) {
      const { done, value: entry } = sweep.entries.next();
      if (done || entry.number >= sweep.end) return true;
      this.#searchAgain(entry, now, sweep);
      if (sweep.stopped || performance.now() >= deadline) return false;
    }
  }

  #searchAgain(entry, now, sweep) {
    const waitedMs = now - entry.joinedAt;
    if (waitedMs >= this.#maxWaitMs) {
      this.#waiting.delete(entry.id);
      this.#pool.Cancel(entry.id);
      this.#counts.expired++;
      this.emit('expire', entry.participant);
      return;
    }
    const window = readWindow(this.#window(waitedMs, entry.participant));
    // window() may have made it leave, or closed the queue.
    if (this.#waiting.get(entry.id) !== entry || sweep.stopped) return;
    const partner = this.#search(entry, window);
    if (partner === null) return;
    this.#waiting.delete(entry.id);
    this.#waiting.delete(partner.id);
    sweep.pairs++;
    this.#countPair(entry, partner, now);
    this.emit('pair', entry.participant, partner.participant);
  }

  #scheduleSweep(delay) {
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#timedSweep = this.#beginSweep();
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
const checks = { describe, invalidType, invalidValue, outOfRange, readDuration, readFunction };

module.exports = { Queue, checks };
