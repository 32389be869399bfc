'use strict';

// The first pass over a recording: what each participant answered to each
// of its proposals, per join (numbered by its order in the file), as compact
// tables in SharedArrayBuffers that every candidate's worker reads. Only the
// ids in the recorded queue's care are kept in memory meanwhile.

const { forEachLine, kindOf, parseLine, scanLine } = require('./replay-lines.cjs');
const { Growing, Timeline } = require('./replay-structures.cjs');

// An answer's kind. A proposal that fell through before its participant
// answered (its partner declined or left, it paused, or the recording ended)
// is given the kind of another answer of the same participant.
const ACCEPT = 1;
const DECLINE = 2;
const NO_ANSWER = 3;   // the proposal timed out
const FELL_THROUGH = 4;

function shared(Type, length) {
  return new Type(new SharedArrayBuffer(Math.max(1, length) * Type.BYTES_PER_ELEMENT));
}

function sharedCopy(Type, growing) {
  const copy = shared(Type, growing.length);
  copy.set(growing.array.subarray(0, growing.length));
  return copy;
}

function median(values) {
  if (values.length === 0) return 0;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.ceil(sorted.length / 2) - 1];
}

// Reads the whole recording, checking every line. Resolves to its header,
// counts and the answer tables:
//   offsets[k] .. offsets[k + 1]  the answers of join k, proposal by proposal
//   kinds, delays                 each answer's kind and its delay after its proposal
//   lineAnswers[i]                the answer that the i-th accept or decline line records
//   carriedOver[k]                1 when join k, in a later part, carries over one still in care
//   irregularLines                the numbers of the lines not of the recorder's layout, in order
async function readRecording(file, onChunk) {
  const timeline = new Timeline();
  // id -> { join, answer: the index of its open proposal's answer, or -1, proposedAt }
  const inCare = new Map();
  const answerJoin = new Growing(Int32Array);
  const answerKind = new Growing(Uint8Array);
  const answerDelay = new Growing(Float64Array);
  const lineAnswers = new Growing(Int32Array);
  const carriedOver = new Growing(Uint8Array);
  const irregular = new Growing(Int32Array); // the lines not of the recorder's layout
  let header = null;
  let now = 0;

  // The open proposal of a participant, ended with `kind` unless answered.
  function close(state, kind) {
    if (state === undefined || state.answer < 0) return;
    const answer = state.answer;
    if (answerKind.array[answer] === 0) {
      answerKind.array[answer] = kind;
      answerDelay.array[answer] = now - state.proposedAt;
    }
    state.answer = -1;
  }

  function answer(id, kind) {
    const state = inCare.get(id);
    const open = state !== undefined && state.answer >= 0 && answerKind.array[state.answer] === 0;
    lineAnswers.push(open ? state.answer : -1);
    if (open) {
      answerKind.array[state.answer] = kind;
      answerDelay.array[state.answer] = now - state.proposedAt;
    }
    return state;
  }

  function onLine(text, start, end, lineNo, last) {
    const kind = kindOf(text, start);
    let line = kind === undefined ? undefined : scanLine(text, start, end, kind);
    if (line === undefined) {
      irregular.push(lineNo);
      line = parseLine(text, start, end, lineNo, last, undefined);
    }
    if (lineNo === 1 && line.e !== 'header') throw new Error(`line 1 is not a header but a "${line.e}" line`);
    now = timeline.place(line, lineNo);
    switch (line.e) {
      case 'header':
        header ??= line;
        break;
      case 'join': {
        const carried = timeline.parts > 1 && inCare.has(line.id);
        carriedOver.push(carried ? 1 : 0);
        if (!carried) inCare.set(line.id, { join: carriedOver.length - 1, answer: -1, proposedAt: 0 });
        break;
      }
      case 'propose':
        for (const id of line.ids) {
          const state = inCare.get(id);
          if (state === undefined) continue;
          close(state, FELL_THROUGH);
          state.answer = answerKind.length;
          answerJoin.push(state.join);
          answerKind.push(0);
          state.proposedAt = now;
          answerDelay.push(0);
        }
        break;
      case 'accept':
        answer(line.id, ACCEPT);
        break;
      case 'decline':
        answer(line.id, DECLINE);
        inCare.delete(line.id);
        break;
      case 'pause':
      case 'requeue':
        close(inCare.get(line.id), FELL_THROUGH);
        break;
      case 'leave':
        close(inCare.get(line.id), FELL_THROUGH);
        inCare.delete(line.id);
        break;
      case 'expire':
        close(inCare.get(line.id), line.reason === 'accept' ? NO_ANSWER : FELL_THROUGH);
        inCare.delete(line.id);
        break;
      case 'pair': // both had accepted, or there was no ready check
        inCare.delete(line.ids[0]);
        inCare.delete(line.ids[1]);
        break;
      default:
        break;
    }
  }

  const lines = await forEachLine(file, onLine, onChunk);
  if (header === null) throw new Error(`${file} is empty: a recording starts with a header line`);
  // Proposals still open at the end fell through: nobody had answered them yet.
  for (const state of inCare.values()) close(state, FELL_THROUGH);
  const joins = carriedOver.length;
  return {
    header,
    parts: timeline.parts,
    joins,
    lines,
    durationMs: timeline.latest,
    tables: {
      ...answerTables(joins, answerJoin, answerKind, answerDelay, lineAnswers, carriedOver),
      irregularLines: sharedCopy(Int32Array, irregular),
    },
  };
}

// The answers grouped by join, in proposal order, each that fell through
// given the kind of the participant's next known answer, else its previous,
// else an accept at the median delay; its delay is at least how long the
// proposal lasted, since the participant had not answered by then.
function answerTables(joins, answerJoin, answerKind, answerDelay, lineAnswers, carriedOver) {
  const count = answerKind.length;
  const offsets = shared(Uint32Array, joins + 1);
  for (let i = 0; i < count; i++) offsets[answerJoin.array[i] + 1]++;
  for (let k = 0; k < joins; k++) offsets[k + 1] += offsets[k];
  const place = new Int32Array(count);
  const next = Uint32Array.from(offsets.subarray(0, joins));
  for (let i = 0; i < count; i++) place[i] = next[answerJoin.array[i]]++;
  const kinds = shared(Uint8Array, count);
  const delays = shared(Float64Array, count);
  const answered = [];
  for (let i = 0; i < count; i++) {
    kinds[place[i]] = answerKind.array[i];
    delays[place[i]] = answerDelay.array[i];
    if (answerKind.array[i] === ACCEPT || answerKind.array[i] === DECLINE) answered.push(answerDelay.array[i]);
  }
  const medianDelay = median(answered);
  for (let k = 0; k < joins; k++) fillFellThrough(kinds, delays, offsets[k], offsets[k + 1], medianDelay);
  const lineTable = shared(Int32Array, lineAnswers.length);
  for (let i = 0; i < lineAnswers.length; i++) {
    const index = lineAnswers.array[i];
    lineTable[i] = index < 0 ? -1 : place[index];
  }
  return {
    offsets, kinds, delays, lineAnswers: lineTable, carriedOver: sharedCopy(Uint8Array, carriedOver), medianDelay,
  };
}

function isKnown(kind) {
  return kind === ACCEPT || kind === DECLINE || kind === NO_ANSWER;
}

function fillFellThrough(kinds, delays, start, end, medianDelay) {
  let fellThrough = false;
  for (let i = start; i < end && !fellThrough; i++) fellThrough = kinds[i] === FELL_THROUGH;
  if (!fellThrough) return;
  const known = [];
  for (let i = start; i < end; i++) if (isKnown(kinds[i])) known.push(i);
  let nextKnown = 0;
  for (let i = start; i < end; i++) {
    while (nextKnown < known.length && known[nextKnown] < i) nextKnown++;
    if (kinds[i] !== FELL_THROUGH) continue;
    const from = known.length === 0 ? -1 : known[Math.min(nextKnown, known.length - 1)];
    kinds[i] = from < 0 ? ACCEPT : kinds[from];
    delays[i] = Math.max(delays[i], from < 0 ? medianDelay : delays[from]);
  }
}

module.exports = { ACCEPT, DECLINE, NO_ANSWER, readRecording };
