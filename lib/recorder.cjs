'use strict';

// Writes a queue's traffic to a stream as newline-delimited JSON: a header,
// then one line per call that took effect and per outcome (docs/replay.md).
// A call on the queue only copies the numbers of its line into a page of
// memory shared with a worker thread (recorder-worker.cjs) and appends its
// strings to the page's text, a rope until it is sent; so the queue's
// thread pays a few stores a line, and the worker builds the JSON on another
// core. A page goes to the worker at the end of the turn, or once full;
// while the worker has it, lines go to another page, up to MAX_PAGES, and
// beyond that are dropped. The worker hands back the page's lines as bytes,
// which this thread writes to the stream; while the stream does not drain
// they wait, up to RECORD_BUFFER_BYTES, and then are dropped.
// Drops are counted. Nothing here throws into the queue's calls: a stream
// or worker that fails stops the recording, and its lines count as dropped.

const path = require('node:path');
const { Writable } = require('node:stream');
const { Worker } = require('node:worker_threads');
const { invalidType, invalidValue, describe } = require('./errors.cjs');
const { checkOptions } = require('./validate.cjs');

const RECORDING_VERSION = 1;
const RECORD_BUFFER_BYTES = 8 * 1024 * 1024;   // of lines waiting while the stream does not drain
const PAGE_NUMBERS = 1 << 15;                  // a page's numbers (256 KiB) ...
const PAGE_CHARS = 1 << 17;                    // ... and characters of text, past which it is sent
const MAX_PAGES = 128;                         // about 64 MiB of lines waiting for the worker
const WORKER = path.join(__dirname, 'recorder-worker.cjs');

// The kinds of line of a recording, and the reasons of its outcomes; in a
// page, each by its number.
const KINDS = ['header', 'join', 'leave', 'accept', 'decline', 'pause', 'resume', 'sweep', 'propose', 'pair',
  'expire', 'requeue'];
const EXPIRE_REASONS = ['wait', 'accept', 'away', 'moved'];
const REQUEUE_REASONS = ['declined', 'left', 'timeout', 'takeover'];
const KIND = Object.fromEntries(KINDS.map((kind, i) => [kind, i]));
const REASONS = [...EXPIRE_REASONS, ...REQUEUE_REASONS];
const REASON = Object.fromEntries(REASONS.map((reason, i) => [reason, i]));
// Flags of a join's record.
const JOIN_AWAY = 1;
const JOIN_MOVE = 2;
const JOIN_SCORE_TEXT = 4;
const RECORD_OPTIONS = new Set(['stream', 'hashIds']);
const HASH_OPTIONS = new Set(['salt']);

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

// A page of records: numbers in memory shared with the worker, and the
// strings they refer to, one after another, each by its length.
class Page {
  constructor(index) {
    this.index = index;
    this.memory = new SharedArrayBuffer(8 * PAGE_NUMBERS);
    this.numbers = new Float64Array(this.memory);
    this.count = 0;   // numbers written
    this.text = '';
    this.lines = 0;
    this.known = false; // the worker has this page's memory
  }

  // Appends a string to the text; its length.
  append(string) {
    this.text += string;
    return string.length;
  }
}

class Recorder {
  #stream;
  #hashed;
  #worker;
  #startedAt = 0;       // the queue's clock at the latest header
  #serial = 0;          // numbers the entries, as the worker knows their ids
  #pages = [];
  #free = [];
  #sent = 0;            // pages with the worker
  #page = null;         // the page being written, if any
  #sendScheduled = false;
  #waiting = [];        // chunks of lines waiting for the stream to drain
  #waitingBytes = 0;
  #blocked = false;     // the stream asked to wait for 'drain'
  #failed = false;
  #ended = false;
  #dropped = 0;

  constructor(record) {
    const { stream, salt } = readRecordOption(record);
    this.#stream = stream;
    this.#hashed = salt !== null;
    stream.on('error', () => this.#fail());
    this.#worker = new Worker(WORKER, { workerData: { salt } });
    this.#worker.on('message', (message) => this.#received(message));
    this.#worker.on('error', () => this.#fail());
    // Held only while it has pages, as a stream is while it writes, so that
    // the lines are written before the process ends. After the listeners,
    // which would hold it again.
    this.#worker.unref();
  }

  get dropped() {
    return this.#dropped;
  }

  // Starts a part of the recording: its times count from `clock`.
  header(clock, source, options) {
    this.#startedAt = clock;
    const text = JSON.stringify({
      e: 'header', t: 0, version: RECORDING_VERSION, clock, source, ids: this.#hashed ? 'hashed' : 'plain', options,
    });
    const page = this.#room(2);
    if (page === null) return;
    page.numbers[page.count++] = KIND.header;
    page.numbers[page.count++] = page.append(text);
    page.lines++;
  }

  join(now, entry, waitedMs, away, move) {
    const { id, tags, blockedTags } = entry;
    const { score } = entry.participant;
    const scoreText = typeof score === 'number' ? null : entry.score;
    const page = this.#room(9 + tags.length + blockedTags.length);
    if (page === null) return;
    entry.recordedId = ++this.#serial;
    const { numbers } = page;
    let at = page.count;
    numbers[at++] = KIND.join;
    numbers[at++] = now - this.#startedAt;
    numbers[at++] = entry.recordedId;
    numbers[at++] = waitedMs;
    numbers[at++] = (away ? JOIN_AWAY : 0) | (move ? JOIN_MOVE : 0) | (scoreText === null ? 0 : JOIN_SCORE_TEXT);
    numbers[at++] = scoreText === null ? score : page.append(scoreText);
    numbers[at++] = page.append(id);
    numbers[at++] = tags.length;
    for (let i = 0; i < tags.length; i++) numbers[at++] = page.append(tags[i]);
    numbers[at++] = blockedTags.length;
    for (let i = 0; i < blockedTags.length; i++) numbers[at++] = page.append(blockedTags[i]);
    page.count = at;
    page.lines++;
  }

  // A call on one participant: leave, accept, decline, pause or resume.
  call(kind, now, entry) {
    const page = this.#roomOf(3, entry);
    if (page === null) return;
    const { numbers } = page;
    numbers[page.count++] = KIND[kind];
    numbers[page.count++] = now - this.#startedAt;
    numbers[page.count++] = entry.recordedId;
    page.lines++;
  }

  sweep(now) {
    const page = this.#room(2);
    if (page === null) return;
    page.numbers[page.count++] = KIND.sweep;
    page.numbers[page.count++] = now - this.#startedAt;
    page.lines++;
  }

  // A 'propose' or a 'pair'.
  pairing(kind, now, a, b, info) {
    const page = this.#roomOf(7, a, b);
    if (page === null) return;
    const { numbers } = page;
    let at = page.count;
    numbers[at++] = KIND[kind];
    numbers[at++] = now - this.#startedAt;
    numbers[at++] = a.recordedId;
    numbers[at++] = b.recordedId;
    numbers[at++] = info.waitedMs[0];
    numbers[at++] = info.waitedMs[1];
    numbers[at++] = info.gap;
    page.count = at;
    page.lines++;
  }

  // An 'expire' or a 'requeue'.
  outcome(kind, now, entry, reason) {
    const page = this.#roomOf(4, entry);
    if (page === null) return;
    const { numbers } = page;
    numbers[page.count++] = KIND[kind];
    numbers[page.count++] = now - this.#startedAt;
    numbers[page.count++] = entry.recordedId;
    numbers[page.count++] = REASON[reason];
    page.lines++;
  }

  // Hands the lines so far to the worker; with `end`, ends the stream once
  // they are written. The worker then keeps the process alive until it has.
  flush(end) {
    this.#send();
    if (!end || this.#ended) return;
    this.#ended = true;
    this.#worker.ref();
    this.#worker.postMessage({ end: true });
  }

  // Room for a line of `count` numbers: the page to write it in, or null
  // when it is dropped. A page's text may pass PAGE_CHARS by one line's.
  #room(count) {
    let page = this.#page;
    if (page !== null && page.count + count <= PAGE_NUMBERS && page.text.length < PAGE_CHARS) return page;
    if (this.#failed || this.#ended || count > PAGE_NUMBERS) {
      this.#dropped++;
      return null;
    }
    this.#send();
    page = this.#free.pop() ?? (this.#pages.length < MAX_PAGES ? this.#newPage() : null);
    if (page === null) {
      this.#dropped++;
      return null;
    }
    this.#page = page;
    if (!this.#sendScheduled) {
      this.#sendScheduled = true;
      setImmediate(() => {
        this.#sendScheduled = false;
        this.#send();
      });
    }
    return page;
  }

  // Room for a line about entries whose join was written: a line about one
  // whose join was dropped is dropped too.
  #roomOf(count, a, b = a) {
    if (a.recordedId === null || b.recordedId === null) {
      this.#dropped++;
      return null;
    }
    return this.#room(count);
  }

  #newPage() {
    const page = new Page(this.#pages.length);
    this.#pages.push(page);
    return page;
  }

  #send() {
    const page = this.#page;
    if (page === null) return;
    this.#page = null;
    if (page.lines === 0) {
      this.#free.push(page);
      return;
    }
    const message = { index: page.index, count: page.count, lines: page.lines, text: page.text };
    page.text = '';
    if (!page.known) {
      message.memory = page.memory;
      page.known = true;
    }
    if (this.#sent++ === 0) this.#worker.ref();
    this.#worker.postMessage(message);
  }

  // A page's lines as bytes, or the worker done after end.
  #received({ index, chunk, lines, ended }) {
    if (ended) {
      this.#endStream();
      return;
    }
    if (--this.#sent === 0 && !this.#ended) this.#worker.unref();
    const page = this.#pages[index];
    page.count = 0;
    page.lines = 0;
    this.#free.push(page);
    if (this.#failed) {
      this.#dropped += lines;
    } else if (this.#blocked) {
      if (this.#waitingBytes + chunk.length > RECORD_BUFFER_BYTES) {
        this.#dropped += lines;
      } else {
        this.#waiting.push({ chunk, lines });
        this.#waitingBytes += chunk.length;
      }
    } else {
      this.#write(chunk, lines);
    }
  }

  #write(chunk, lines) {
    let more;
    try {
      more = this.#stream.write(chunk);
    } catch {
      this.#dropped += lines;
      this.#fail();
      return;
    }
    if (more || this.#blocked) return;
    this.#blocked = true;
    this.#stream.once('drain', () => {
      this.#blocked = false;
      while (!this.#blocked && !this.#failed && this.#waiting.length > 0) {
        const { chunk: next, lines: count } = this.#waiting.shift();
        this.#waitingBytes -= next.length;
        this.#write(next, count);
      }
    });
  }

  // The last lines go to the stream, which keeps them until it drains.
  #endStream() {
    for (const { chunk, lines } of this.#waiting.splice(0)) {
      if (!this.#failed) this.#write(chunk, lines);
      else this.#dropped += lines;
    }
    this.#waitingBytes = 0;
    this.#worker.terminate();
    if (this.#failed) return;
    try {
      this.#stream.end();
    } catch {
      this.#fail();
    }
  }

  // A failed stream or worker takes no more: lines waiting, and every line
  // after, are dropped.
  #fail() {
    if (this.#failed) return;
    this.#failed = true;
    for (const { lines } of this.#waiting.splice(0)) this.#dropped += lines;
    this.#waitingBytes = 0;
  }
}

module.exports = {
  Recorder, RECORD_BUFFER_BYTES, RECORDING_VERSION, KINDS, KIND, EXPIRE_REASONS, REQUEUE_REASONS, REASONS, JOIN_AWAY,
  JOIN_MOVE, JOIN_SCORE_TEXT,
};
