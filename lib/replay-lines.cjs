'use strict';

// Reading a recording (docs/replay.md): its file a large chunk at a time,
// split into lines here, and each line read into a plain object. Lines laid
// out as the recorder writes them are read by a small scanner without
// JSON.parse; any other layout goes through JSON.parse and a check of every
// field, so both ways accept exactly the lines that mean something.

const fs = require('node:fs');
const { StringDecoder } = require('node:string_decoder');
const { describe } = require('./errors.cjs');
const { readParticipant, readJoinOptions } = require('./validate.cjs');
const { EXPIRE_REASONS, KINDS, RECORDING_VERSION, REQUEUE_REASONS } = require('./recorder.cjs');

// Just under the size of V8's largest object kept with the young ones, so
// that each chunk's text is freed as cheaply as the lines cut from it.
const READ_CHUNK_BYTES = 120 * 1024;
const MAX_ID_LENGTH = 256;
const CARRIAGE_RETURN = 13;
const QUOTE = 34;
const BACKSLASH = 92;
const SPACE = 32;
const CLOSING_BRACE = 125;
const DIGIT_0 = 48;
const DOT = 46;
const E_LOWER = 101;
const E_UPPER = 69;
const EXPIRES = new Set(EXPIRE_REASONS);
const REQUEUES = new Set(REQUEUE_REASONS);
const HEADER_OPTIONS = ['mutual', 'maxWaitMs', 'acceptMs', 'awayMs', 'sweepIntervalMs', 'sweepSliceMs'];
// What each kind's line starts with, up to its time.
const PREFIXES = new Map(KINDS.map((kind) => [kind, `{"e":"${kind}","t":`]));
const KIND_AT = '{"e":"'.length;
const TIME_KEY = '","t":';

// The kind of a line from its first characters, without reading the rest:
// undefined when it is not laid out as the recorder writes. The letters
// that tell the kinds apart pick one, whose prefix is then checked, unless
// the line is `checked` already (a line of the recorder's layout).
function kindOf(text, start = 0, checked = false) {
  let kind;
  const at = start + KIND_AT;
  switch (text.charCodeAt(at)) {
    case 104: kind = 'header'; break;                                        // h
    case 106: kind = 'join'; break;                                          // j
    case 108: kind = 'leave'; break;                                         // l
    case 97: kind = 'accept'; break;                                         // a
    case 100: kind = 'decline'; break;                                       // d
    case 115: kind = 'sweep'; break;                                         // s
    case 101: kind = 'expire'; break;                                        // e
    case 112: kind = text.charCodeAt(at + 1) === 114 ? 'propose'             // pr
      : text.charCodeAt(at + 2) === 117 ? 'pause' : 'pair'; break;           // pau, pai
    case 114: kind = text.charCodeAt(at + 2) === 115 ? 'resume' : 'requeue'; break; // res, req
    default: return undefined;
  }
  return checked || matchesAt(text, start, PREFIXES.get(kind)) ? kind : undefined;
}

// Whether `expected` stands in text at `from`. A loop: startsWith() with a
// position costs several times more here.
function matchesAt(chunk, from, expected) {
  for (let i = 0; i < expected.length; i++) {
    if (chunk.charCodeAt(from + i) !== expected.charCodeAt(i)) return false;
  }
  return true;
}

// The scanner of the recorder's own layout: the line is text[lineStart,
// lineEnd), `at` the position in it; each step returns undefined (or
// false) when the text is not as expected. A line that a first pass has
// scanned already is scanned again `trusting` it: its punctuation is passed
// over unread, and its strings are not looked through for escapes.
let text = '';
let at = 0;
let lineEnd = 0;
let trusting = false;

function literal(expected) {
  if (!trusting && (at + expected.length > lineEnd || !matchesAt(text, at, expected))) return false;
  at += expected.length;
  return true;
}

const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;

// A JSON number; a plain integer without a regular expression.
function number() {
  let end = at;
  let value = 0;
  while (end < lineEnd) {
    const digit = text.charCodeAt(end) - DIGIT_0;
    if (digit < 0 || digit > 9) break;
    value = value * 10 + digit;
    end++;
  }
  const next = text.charCodeAt(end);
  if (end > at && end - at <= 15 && next !== DOT && next !== E_LOWER && next !== E_UPPER
    && (text.charCodeAt(at) !== DIGIT_0 || end === at + 1)) {
    at = end;
    return value;
  }
  NUMBER.lastIndex = at;
  if (!NUMBER.test(text)) return undefined;
  const parsed = Number(text.slice(at, NUMBER.lastIndex));
  at = NUMBER.lastIndex;
  return parsed;
}

// A string with no escapes and no control characters.
function string() {
  if (text.charCodeAt(at) !== QUOTE) return undefined;
  const end = text.indexOf('"', at + 1);
  if (end < 0 || end >= lineEnd) return undefined;
  for (let i = at + 1; i < end && !trusting; i++) {
    const c = text.charCodeAt(i);
    if (c === BACKSLASH || c < SPACE) return undefined;
  }
  const value = text.slice(at + 1, end);
  at = end + 1;
  return value;
}

function finish(line) {
  return trusting || at === lineEnd - 1 && text.charCodeAt(at) === CLOSING_BRACE ? line : undefined;
}

function scanId() {
  if (!literal(',"id":')) return undefined;
  const id = string();
  return id !== undefined && scannedId(id) ? id : undefined;
}

// A scanned string is well-formed: decoded UTF-8 has no lone surrogates,
// and it has no escapes to write one.
function scannedId(id) {
  return id.length > 0 && id.length <= MAX_ID_LENGTH;
}

// A line of the recorder's layout, of that kind (as kindOf() found it),
// read into an object; undefined when it is not of that layout. `trusted`:
// a line that scanLine() has read before.
function scanLine(chunk, start, end, kind, trusted = false) {
  trusting = trusted;
  text = chunk;
  at = start + KIND_AT + kind.length + TIME_KEY.length;
  lineEnd = end;
  const t = number();
  if (t === undefined || !(t >= 0)) return undefined;
  if (kind === 'sweep') return finish({ e: kind, t });
  if (kind === 'propose' || kind === 'pair') {
    if (!literal(',"ids":[')) return undefined;
    const a = string();
    if (a === undefined || !literal(',')) return undefined;
    const b = string();
    if (b === undefined || !literal('],"waitedMs":[')) return undefined;
    const waitA = number();
    if (waitA === undefined || !literal(',')) return undefined;
    const waitB = number();
    if (waitB === undefined || !literal('],"gap":')) return undefined;
    const gap = number();
    if (gap === undefined || !scannedId(a) || !scannedId(b)) return undefined;
    return finish({ e: kind, t, ids: [a, b], waitedMs: [waitA, waitB], gap });
  }
  const id = scanId();
  if (id === undefined) return undefined;
  if (kind === 'leave' || kind === 'accept' || kind === 'decline' || kind === 'pause' || kind === 'resume') {
    return finish({ e: kind, t, id });
  }
  if (kind === 'expire' || kind === 'requeue') {
    if (!literal(',"reason":')) return undefined;
    const reason = string();
    const reasons = kind === 'expire' ? EXPIRES : REQUEUES;
    return reasons.has(reason) ? finish({ e: kind, t, id, reason }) : undefined;
  }
  if (kind !== 'join' || !literal(',"score":')) return undefined;
  // Only the plainest join is scanned: a number score and no other field.
  const score = number();
  return Number.isSafeInteger(score) && score >= 0
    ? finish({ e: kind, t, id, score, tags: undefined, blockedTags: undefined, waitedMs: 0, away: false, move: false })
    : undefined;
}

function validId(id) {
  return (typeof id === 'string' && id.length > 0 && id.length <= MAX_ID_LENGTH && id.isWellFormed())
    || (Number.isSafeInteger(id) && id >= 0);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isDuration(value) {
  return typeof value === 'number' && value >= 0;
}

// What is wrong with a parsed line, or '' when nothing is.
function problemOf(line) {
  if (!isObject(line)) return `it is ${describe(line)}, not an object`;
  if (!KINDS.includes(line.e)) return `its "e" ${describe(line.e)} is not a kind of line`;
  if (typeof line.t !== 'number' || !(line.t >= 0) || !Number.isFinite(line.t)) {
    return `its "t" must be a finite number, 0 or more; got ${describe(line.t)}`;
  }
  switch (line.e) {
    case 'header': return headerProblem(line);
    case 'sweep': return '';
    case 'join': return joinProblem(line);
    case 'propose':
    case 'pair': {
      const { ids, waitedMs, gap } = line;
      if (!Array.isArray(ids) || ids.length !== 2 || !ids.every(validId)) return 'its "ids" must be two ids';
      if (!Array.isArray(waitedMs) || waitedMs.length !== 2 || !waitedMs.every(isDuration)) {
        return 'its "waitedMs" must be two numbers, 0 or more';
      }
      return isDuration(gap) ? '' : `its "gap" must be a number, 0 or more; got ${describe(gap)}`;
    }
    default: {
      if (!validId(line.id)) return `its "id" is not an id: ${describe(line.id)}`;
      if (line.e === 'expire' && !EXPIRES.has(line.reason)) {
        return `its "reason" ${describe(line.reason)} is not a reason to expire`;
      }
      if (line.e === 'requeue' && !REQUEUES.has(line.reason)) {
        return `its "reason" ${describe(line.reason)} is not a reason to requeue`;
      }
      return '';
    }
  }
}

function headerProblem(line) {
  if (line.version !== RECORDING_VERSION) {
    return `its version ${describe(line.version)} is not one this replay reads (${RECORDING_VERSION})`;
  }
  if (typeof line.clock !== 'number' || !Number.isFinite(line.clock)) {
    return `its "clock" must be a finite number; got ${describe(line.clock)}`;
  }
  if (!isObject(line.options)) return 'it has no "options" object';
  const { options } = line;
  if (typeof options.mutual !== 'boolean') return 'its options.mutual must be a boolean';
  for (const key of HEADER_OPTIONS.slice(1)) {
    const value = options[key];
    if (value !== null && !isDuration(value)) return `its options.${key} must be a number, 0 or more, or null`;
  }
  return '';
}

function joinProblem(line) {
  try {
    readParticipant(line);
    readJoinOptions({ waitedMs: line.waitedMs, away: line.away, move: line.move });
  } catch (err) {
    return err.message.replace(/^participant\./, 'its ').replace(/^options\./, 'its ');
  }
  return '';
}

// The line text[start, end) read into an object, or an error naming the
// line and what is wrong with it. `last`: the file ends with this line,
// without a newline. `kind`: kindOf() the line, when the caller has it.
function parseLine(chunk, start, end, lineNo, last, kind = kindOf(chunk, start)) {
  if (kind !== undefined) {
    const scanned = scanLine(chunk, start, end, kind);
    if (scanned !== undefined) return scanned;
  }
  const line = chunk.slice(start, end);
  let parsed;
  try {
    parsed = JSON.parse(line);
  } catch (err) {
    if (last) {
      throw new Error(`line ${lineNo} is cut off: the file ends in it, without a newline, and it does not read as `
        + 'JSON (a recording still being written?); nothing was replayed');
    }
    throw new Error(line === '' ? `line ${lineNo} is empty` : `line ${lineNo} is not JSON: ${err.message}`);
  }
  const problem = problemOf(parsed);
  if (problem !== '') throw new Error(`line ${lineNo} is not a line of a recording: ${problem}`);
  if (parsed.e === 'join') {
    parsed.waitedMs ??= 0;
    parsed.away ??= false;
    parsed.move ??= false;
  }
  if (parsed.e === 'propose' || parsed.e === 'pair') parsed.ids = parsed.ids.map(String);
  else if (parsed.e !== 'header' && parsed.e !== 'sweep') parsed.id = String(parsed.id);
  return parsed;
}

// Calls onLine(text, start, end, lineNo, last) for every line of the file,
// text[start, end), in order, and onChunk(bytesRead) after each chunk: a
// line is not copied out of its chunk unless it is read. A line ends at a
// newline; the last one may end at the end of the file instead (`last` true).
async function forEachLine(file, onLine, onChunk) {
  const decoder = new StringDecoder('utf8');
  let rest = '';
  let lineNo = 0;
  let bytes = 0;
  let stream;
  try {
    stream = fs.createReadStream(file, { highWaterMark: READ_CHUNK_BYTES });
    for await (const chunk of stream) {
      bytes += chunk.length;
      const chunkText = rest + decoder.write(chunk);
      let start = 0;
      for (let end = chunkText.indexOf('\n'); end >= 0; end = chunkText.indexOf('\n', start)) {
        const stop = end > start && chunkText.charCodeAt(end - 1) === CARRIAGE_RETURN ? end - 1 : end;
        onLine(chunkText, start, stop, ++lineNo, false);
        start = end + 1;
      }
      rest = chunkText.slice(start);
      onChunk?.(bytes);
    }
  } catch (err) {
    stream?.destroy();
    if (err.syscall !== undefined) throw new Error(`cannot read ${file}: ${err.message}`, { cause: err });
    throw err;
  }
  rest += decoder.end();
  if (rest !== '') onLine(rest, 0, rest.length, ++lineNo, true);
  return lineNo;
}

// The header's options as a Queue takes them: null (Infinity in the
// recording) left out, and acceptMs 0 (no ready check) left out.
function headerQueueOptions({ options }) {
  const queueOptions = { mutual: options.mutual };
  for (const key of ['maxWaitMs', 'acceptMs', 'awayMs', 'sweepIntervalMs']) {
    if (options[key] !== null && !(key === 'acceptMs' && options[key] === 0)) queueOptions[key] = options[key];
  }
  return queueOptions;
}

module.exports = { forEachLine, headerQueueOptions, kindOf, parseLine, scanLine };
