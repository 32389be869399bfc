'use strict';

// The readers of pairlot's arguments: each checks a value given by the
// caller and returns it in the form the pool reads, or throws the error that
// names the field.

const { performance } = require('node:perf_hooks');
const { invalidType, invalidValue, outOfRange, describe } = require('./errors.cjs');

const MAX_U64 = '18446744073709551615';
const MAX_U64_BIG = 2n ** 64n - 1n;
const MIN_I64 = -(2n ** 63n);
const MAX_I64 = 2n ** 63n - 1n;
const MIN_I64_TEXT = String(MIN_I64);
const MAX_I64_TEXT = String(MAX_I64);
const MAX_ID_LENGTH = 256;
const ID_BIGINT_LIMIT = 10n ** BigInt(MAX_ID_LENGTH); // the least bigint of more than 256 digits
// A refused text is described from this many characters at its start,
// whatever its length.
const EXAMINED = 64;
const NO_TAGS = Object.freeze([]);
const DIGIT_0 = 48;
const MINUS = 45;
const JOIN_OPTIONS = new Set(['waitedMs', 'away', 'move']);
const NO_JOIN_OPTIONS = Object.freeze({ waitedMs: 0, away: false, move: false });
const SWEEP_INTERVAL_MS = 1000;
const SWEEP_SLICE_MS = 4;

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
// of a number or bigint. A string must be well-formed UTF-16: stored as
// UTF-8, as in Redis, every lone surrogate becomes U+FFFD, so two different
// ids would be one.
function readId(value, field) {
  if (typeof value === 'string') {
    if (value.length > 0 && value.length <= MAX_ID_LENGTH && value.isWellFormed()) return value;
    if (value === '') throw invalidValue(`${field} is empty: ""`);
    if (value.length > MAX_ID_LENGTH) {
      throw outOfRange(`${field} is longer than ${MAX_ID_LENGTH} characters: ${describe(value)}`);
    }
    throw invalidValue(`${field} is not well-formed UTF-16 (a lone surrogate): ${describe(value)}`);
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

// A participant's fields as the pool reads them: its id and score as
// canonical texts, its tags checked.
function readParticipant(participant) {
  if (participant === null || typeof participant !== 'object') {
    throw invalidType(`participant must be an object; got ${describe(participant)}`);
  }
  return {
    id: readId(participant.id, 'participant.id'),
    score: readUnsigned(participant.score, 'participant.score'),
    tags: readTags(participant.tags, 'participant.tags'),
    blockedTags: readTags(participant.blockedTags, 'participant.blockedTags'),
  };
}

// join()'s options: the wait a participant brings, 0 by default; whether
// it joins away (paused), as one restored after a restart; whether it
// takes the place of one waiting under its id.
function readJoinOptions(options) {
  if (options === undefined) return NO_JOIN_OPTIONS;
  checkOptions(options, JOIN_OPTIONS, 'join');
  const { waitedMs = 0, away = false, move = false } = options;
  if (typeof waitedMs !== 'number' || !Number.isFinite(waitedMs) || waitedMs < 0) {
    throw outOfRange(`options.waitedMs must be a finite number of milliseconds, 0 or more; got ${describe(waitedMs)}`);
  }
  if (typeof away !== 'boolean') throw invalidType(`options.away must be a boolean; got ${describe(away)}`);
  if (typeof move !== 'boolean') throw invalidType(`options.move must be a boolean; got ${describe(move)}`);
  return { waitedMs, away, move };
}

// A Queue's options, with their defaults: those that RedisQueue hands on
// to its owner's Queue are read by it too, so that its constructor refuses
// what the Queue would.
function readQueueOptions({
  window, now, sweepIntervalMs, sweepSliceMs, maxWaitMs, acceptMs, awayMs, mutual = false,
}) {
  const options = {
    window: readFunction(window, 'options.window'),
    now: readFunction(now, 'options.now', () => performance.now()),
    sweepIntervalMs: readDuration(sweepIntervalMs, 'options.sweepIntervalMs', SWEEP_INTERVAL_MS),
    sweepSliceMs: readDuration(sweepSliceMs, 'options.sweepSliceMs', SWEEP_SLICE_MS),
    maxWaitMs: readDuration(maxWaitMs, 'options.maxWaitMs', Infinity),
    awayMs: readDuration(awayMs, 'options.awayMs', Infinity),
    acceptMs: acceptMs ?? 0, // 0: no ready check
    mutual,
  };
  if (acceptMs !== undefined && !(Number.isSafeInteger(acceptMs) && acceptMs > 0)) {
    throw outOfRange(`options.acceptMs must be a positive integer of milliseconds; got ${describe(acceptMs)}`);
  }
  if (typeof mutual !== 'boolean') throw invalidType(`options.mutual must be a boolean; got ${describe(mutual)}`);
  if (!Number.isFinite(options.sweepIntervalMs)) {
    throw outOfRange('options.sweepIntervalMs must be finite; 0 turns the timer off');
  }
  return options;
}

// A duration that must be positive and finite.
function readPositive(value, field, fallback) {
  const ms = readDuration(value, field, fallback);
  if (ms === 0 || !Number.isFinite(ms)) throw outOfRange(`${field} must be a positive, finite number of milliseconds`);
  return ms;
}

module.exports = {
  NO_TAGS, checkOptions, readFunction, readId, readParticipant, readPositive, readQueueOptions, readJoinOptions,
  readWindow,
};
