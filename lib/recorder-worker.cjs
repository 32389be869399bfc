'use strict';

// The recorder's worker thread: builds the text of a page of records
// (recorder.cjs) and hands it back as bytes, the page then free again. It
// knows each entry's id from the entry's join, by the serial number the
// recorder gave it, until the entry leaves the queue's care; a header
// starts a new queue, whose entries are new.

const { createHmac } = require('node:crypto');
const { parentPort, workerData } = require('node:worker_threads');
const {
  KINDS, KIND, REASONS, JOIN_AWAY, JOIN_MOVE, JOIN_SCORE_TEXT,
} = require('./recorder.cjs');

const HASHED_ID_HEX = 32;
const PLAIN_TEXT = /^[\x20\x21\x23-\x5b\x5d-\x7e]*$/;

const { salt } = workerData;
const pages = [];       // index -> the page's numbers
const ids = new Map();  // serial -> the id as JSON text
const encoder = new TextEncoder();

// Milliseconds as JSON text, to the microsecond.
function msText(ms) {
  if (Number.isInteger(ms)) return String(ms);
  const whole = Math.floor(ms);
  const micros = Math.round((ms - whole) * 1000);
  if (micros === 1000) return String(whole + 1);
  return `${whole}.${micros < 10 ? '00' : micros < 100 ? '0' : ''}${micros}`;
}

// A string as JSON text; one of printable ASCII without quote or backslash
// is itself in quotes.
function jsonString(text) {
  return PLAIN_TEXT.test(text) ? `"${text}"` : JSON.stringify(text);
}

function idText(id) {
  if (salt === null) return jsonString(id);
  return `"${createHmac('sha256', salt).update(id).digest('hex').slice(0, HASHED_ID_HEX)}"`;
}

// The lines of a page's first `count` numbers, whose strings are in `texts`.
function linesOf(numbers, count, texts) {
  let used = 0;
  const text = (length) => {
    const value = texts.slice(used, used + length);
    used += length;
    return value;
  };
  const strings = (length) => {
    let json = '[';
    for (let i = 0; i < length; i++) json += `${i > 0 ? ',' : ''}${jsonString(text(numbers[at++]))}`;
    return `${json}]`;
  };
  let out = '';
  let at = 0;
  while (at < count) {
    const kind = numbers[at++];
    if (kind === KIND.header) {
      ids.clear();
      out += `${text(numbers[at++])}\n`;
      continue;
    }
    const t = msText(numbers[at++]);
    switch (kind) {
      case KIND.join: {
        const serial = numbers[at++];
        const waitedMs = numbers[at++];
        const flags = numbers[at++];
        const score = (flags & JOIN_SCORE_TEXT) !== 0 ? `"${text(numbers[at++])}"` : String(numbers[at++]);
        const id = idText(text(numbers[at++]));
        ids.set(serial, id);
        let line = `{"e":"join","t":${t},"id":${id},"score":${score}`;
        const tags = numbers[at++];
        if (tags > 0) line += `,"tags":${strings(tags)}`;
        const blockedTags = numbers[at++];
        if (blockedTags > 0) line += `,"blockedTags":${strings(blockedTags)}`;
        if (waitedMs > 0) line += `,"waitedMs":${msText(waitedMs)}`;
        if ((flags & JOIN_AWAY) !== 0) line += ',"away":true';
        if ((flags & JOIN_MOVE) !== 0) line += ',"move":true';
        out += `${line}}\n`;
        break;
      }
      case KIND.sweep:
        out += `{"e":"sweep","t":${t}}\n`;
        break;
      case KIND.propose:
      case KIND.pair: {
        const a = numbers[at++];
        const b = numbers[at++];
        out += `{"e":"${KINDS[kind]}","t":${t},"ids":[${ids.get(a)},${ids.get(b)}],`
          + `"waitedMs":[${msText(numbers[at++])},${msText(numbers[at++])}],"gap":${numbers[at++]}}\n`;
        if (kind === KIND.pair) {
          ids.delete(a);
          ids.delete(b);
        }
        break;
      }
      case KIND.expire:
      case KIND.requeue: {
        const serial = numbers[at++];
        out += `{"e":"${KINDS[kind]}","t":${t},"id":${ids.get(serial)},"reason":"${REASONS[numbers[at++]]}"}\n`;
        if (kind === KIND.expire) ids.delete(serial);
        break;
      }
      default: { // a call on one participant
        const serial = numbers[at++];
        out += `{"e":"${KINDS[kind]}","t":${t},"id":${ids.get(serial)}}\n`;
        if (kind === KIND.leave || kind === KIND.decline) ids.delete(serial); // a decline, held, leaves
        break;
      }
    }
  }
  return out;
}

parentPort.on('message', ({ end, index, memory, count, lines, text }) => {
  if (end) {
    parentPort.postMessage({ ended: true });
    return;
  }
  if (memory !== undefined) pages[index] = new Float64Array(memory);
  const chunk = encoder.encode(linesOf(pages[index], count, text));
  parentPort.postMessage({ index, chunk, lines }, [chunk.buffer]);
});
