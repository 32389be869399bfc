'use strict';

// Writes a queue's traffic to a stream as newline-delimited JSON: a header,
// then one line per call that took effect and per outcome (docs/replay.md).
// Lines gather in memory and go to the stream a chunk at a time, after the
// current turn of the event loop; a stream that does not drain makes lines
// wait, up to RECORD_BUFFER_CHARS, and then be dropped and counted. Nothing
// here throws into the queue's calls: a stream that fails stops the
// recording, and its lines count as dropped from then on.

const { createHmac } = require('node:crypto');
const { Writable } = require('node:stream');
const { invalidType, invalidValue, describe } = require('./errors.cjs');
const { checkOptions } = require('./validate.cjs');

const RECORDING_VERSION = 1;
// Sizes in characters of text, which a recording holds mostly in ASCII.
const RECORD_CHUNK_CHARS = 64 * 1024;          // handed to the stream at once, or at the turn's end
const RECORD_BUFFER_CHARS = 8 * 1024 * 1024;   // waiting while the stream does not drain
const HASHED_ID_HEX = 32;
const PLAIN_TEXT = /^[\x20\x21\x23-\x5b\x5d-\x7e]*$/;
const ASCII_TEXT = /^[\x00-\x7f]*$/;
const RECORD_OPTIONS = new Set(['stream', 'hashIds']);
const HASH_OPTIONS = new Set(['salt']);

// Milliseconds as JSON text, to the microsecond.
function msText(ms) {
  if (Number.isInteger(ms)) return String(ms);
  const whole = Math.floor(ms);
  const micros = Math.round((ms - whole) * 1000);
  if (micros === 1000) return String(whole + 1);
  return `${whole}.${micros < 10 ? '00' : micros < 100 ? '0' : ''}${micros}`;
}

function isWritable(value) {
  return value instanceof Writable || (value !== null && typeof value === 'object'
    && typeof value.write === 'function' && typeof value.once === 'function' && typeof value.end === 'function');
}

// The option `record`: a Writable, or { stream, hashIds: { salt } }.
function readRecordOption(record) {
  if (isWritable(record)) return { stream: record, salt: null };
  if (record === null || typeof record !== 'object') {
    throw invalidType(`options.record must be a writable stream or { stream, hashIds }; got ${describe(record)}`);
  }
  checkOptions(record, RECORD_OPTIONS, 'record');
  if (!isWritable(record.stream)) {
    throw invalidType(`options.record.stream must be a writable stream; got ${describe(record.stream)}`);
  }
  if (record.hashIds === undefined) return { stream: record.stream, salt: null };
  if (record.hashIds === null || typeof record.hashIds !== 'object') {
    throw invalidType(`options.record.hashIds must be { salt }; got ${describe(record.hashIds)}`);
  }
  checkOptions(record.hashIds, HASH_OPTIONS, 'record.hashIds');
  const { salt } = record.hashIds;
  if (typeof salt !== 'string' || salt.length === 0) {
    throw invalidValue(`options.record.hashIds.salt must be a string that is not empty; got ${describe(salt)}`);
  }
  return { stream: record.stream, salt };
}

class Recorder {
  #stream;
  #salt;
  #startedAt = 0;      // the queue's clock at the latest header
  #buffer = '';
  #ascii = true;       // the buffer holds ASCII alone
  #flushScheduled = false;
  #blocked = false;    // the stream asked to wait for 'drain'
  #failed = false;
  #ended = false;
  #dropped = 0;

  constructor(record) {
    const { stream, salt } = readRecordOption(record);
    this.#stream = stream;
    this.#salt = salt;
    stream.on('error', () => this.#fail());
  }

  get dropped() {
    return this.#dropped;
  }

  // Starts a part of the recording: its times count from `clock`.
  header(clock, source, options) {
    this.#startedAt = clock;
    const header = {
      e: 'header', t: 0, version: RECORDING_VERSION, clock, source, ids: this.#salt === null ? 'plain' : 'hashed', options,
    };
    this.#push(`${JSON.stringify(header)}\n`);
  }

  // Lines are built as text by hand, since they are written on a queue's
  // hot path: an entry's id is encoded once, and times to the microsecond.
  join(now, entry, waitedMs, away, move) {
    const { score } = entry.participant;
    let line = `{"e":"join","t":${this.#time(now)},"id":${this.#idOf(entry)},"score":`
      + (typeof score === 'number' ? score : `"${entry.score}"`);
    if (entry.tags.length > 0) line += `,"tags":${this.#strings(entry.tags)}`;
    if (entry.blockedTags.length > 0) line += `,"blockedTags":${this.#strings(entry.blockedTags)}`;
    if (waitedMs > 0) line += `,"waitedMs":${msText(waitedMs)}`;
    if (away) line += ',"away":true';
    if (move) line += ',"move":true';
    this.#push(`${line}}\n`);
  }

  // A call on one participant: leave, accept, decline, pause or resume.
  call(kind, now, entry) {
    this.#push(`{"e":"${kind}","t":${this.#time(now)},"id":${this.#idOf(entry)}}\n`);
  }

  sweep(now) {
    this.#push(`{"e":"sweep","t":${this.#time(now)}}\n`);
  }

  // A 'propose' or a 'pair'.
  pairing(kind, now, a, b, info) {
    this.#push(`{"e":"${kind}","t":${this.#time(now)},"ids":[${this.#idOf(a)},${this.#idOf(b)}],`
      + `"waitedMs":[${msText(info.waitedMs[0])},${msText(info.waitedMs[1])}],"gap":${info.gap}}\n`);
  }

  // An 'expire' or a 'requeue'.
  outcome(kind, now, entry, reason) {
    this.#push(`{"e":"${kind}","t":${this.#time(now)},"id":${this.#idOf(entry)},"reason":"${reason}"}\n`);
  }

  // Hands what is buffered to the stream, and with `end`, ends it.
  flush(end) {
    this.#write(true);
    if (end && !this.#ended) {
      this.#ended = true;
      if (!this.#failed) {
        try {
          this.#stream.end();
        } catch {
          this.#fail();
        }
      }
    }
  }

  #time(now) {
    return msText(now - this.#startedAt);
  }

  #idOf(entry) {
    if (entry.recordedId === null) {
      entry.recordedId = this.#salt === null ? this.#string(entry.id)
        : `"${createHmac('sha256', this.#salt).update(entry.id).digest('hex').slice(0, HASHED_ID_HEX)}"`;
    }
    return entry.recordedId;
  }

  // A string as JSON text; one of printable ASCII without quote or backslash
  // is itself in quotes.
  #string(text) {
    if (PLAIN_TEXT.test(text)) return `"${text}"`;
    if (!ASCII_TEXT.test(text)) this.#ascii = false;
    return JSON.stringify(text);
  }

  #strings(texts) {
    let json = `[${this.#string(texts[0])}`;
    for (let i = 1; i < texts.length; i++) json += `,${this.#string(texts[i])}`;
    return `${json}]`;
  }

  #push(line) {
    if (this.#failed || this.#ended || (this.#blocked && this.#buffer.length >= RECORD_BUFFER_CHARS)) {
      this.#dropped++;
      return;
    }
    this.#buffer += line;
    if (this.#blocked) return;
    if (this.#buffer.length >= RECORD_CHUNK_CHARS) {
      this.#write();
    } else if (!this.#flushScheduled) {
      this.#flushScheduled = true;
      setImmediate(() => {
        this.#flushScheduled = false;
        this.#write();
      });
    }
  }

  // A failed stream takes no more: what is buffered, and every line after, is dropped.
  #fail() {
    this.#failed = true;
    this.#dropped += this.#buffer.split('\n').length - 1;
    this.#buffer = '';
  }

  // Hands the buffer to the stream unless it asked to wait; `force` writes
  // it anyway, for the last write, which the stream then keeps until it drains.
  #write(force = false) {
    if ((this.#blocked && !force) || this.#failed || this.#buffer === '') return;
    // Text of ASCII alone converts faster as Latin-1, which is then its UTF-8 too.
    const chunk = Buffer.from(this.#buffer, this.#ascii ? 'latin1' : 'utf8');
    this.#buffer = '';
    this.#ascii = true;
    let more;
    try {
      more = this.#stream.write(chunk);
    } catch {
      this.#fail();
      return;
    }
    if (more || this.#blocked) return;
    this.#blocked = true;
    this.#stream.once('drain', () => {
      this.#blocked = false;
      this.#write();
    });
  }
}

module.exports = { Recorder, RECORD_BUFFER_CHARS, RECORDING_VERSION };
