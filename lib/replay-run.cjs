'use strict';

// The second pass: one candidate's replay of a recording on a fake clock,
// against the arrivals, leaves, pauses and answers of the recording, and the
// figures of docs/replay.md from it.

const { performance } = require('node:perf_hooks');
const { errorMessage } = require('./errors.cjs');
const { Queue } = require('./queue.cjs');
const { NO_TAGS, readWindow } = require('./validate.cjs');
const { ACCEPT, NO_ANSWER } = require('./replay-answers.cjs');
const { forEachLine, kindOf, parseLine, scanLine } = require('./replay-lines.cjs');
const { Growing, TimeHeap, Timeline } = require('./replay-structures.cjs');

const TIMELINE_SAMPLES = 500;
// Lines that a replay does not need: outcomes, which the candidate makes itself.
const OUTCOMES = new Set(['propose', 'pair', 'expire', 'requeue']);
const PAIRS_CHUNK = 4096;

// Nearest-rank percentiles of sorted values.
function percentiles(sorted) {
  const at = (p) => (sorted.length === 0 ? 0 : sorted[Math.ceil(p * sorted.length) - 1]);
  return { p50: at(0.5), p90: at(0.9), p99: at(0.99), max: sorted.length === 0 ? 0 : sorted[sorted.length - 1] };
}

// Whether a window (as window() gave it) holds the difference d, as the
// pool judges it: max(-range, min(lowerLimit, 0)) <= d <= range, a fraction
// rounded to the inside.
function holds(window, d) {
  const { range, lowerLimit } = window;
  if (typeof range === 'number' && (lowerLimit === undefined || typeof lowerLimit === 'number')
    && typeof d === 'number') {
    const high = Math.floor(range);
    const low = lowerLimit === undefined ? -high : Math.ceil(lowerLimit);
    return Math.max(-high, Math.min(low, 0)) <= d && d <= high;
  }
  const read = readWindow(window);
  const big = BigInt(d);
  const high = BigInt(read.range);
  const low = BigInt(read.lowerLimit);
  const floor = -high > (low < 0n ? low : 0n) ? -high : (low < 0n ? low : 0n);
  return floor <= big && big <= high;
}

function difference(a, b) {
  return typeof a === 'number' && typeof b === 'number' ? b - a : BigInt(b) - BigInt(a);
}

// Replays one candidate. `candidate`: { name, queueOptions (without window,
// now and sweepIntervalMs), window, sweepIntervalMs (null: at the recorded
// sweeps) }; `recording`: what readRecording() found, its tables included.
// With `pairs`, resolves with the pairings as JSON lines too.
async function runCandidate(file, recording, candidate, { pairs = false, onChunk } = {}) {
  const { name, window, sweepIntervalMs } = candidate;
  const { offsets, kinds, delays, lineAnswers, carriedOver, medianDelay, irregularLines } = recording.tables;
  let clock = 0;

  function candidateWindow(waitedMs, participant) {
    try {
      const result = window(waitedMs, participant);
      readWindow(result);
      return result;
    } catch (err) {
      throw new Error(`candidate ${JSON.stringify(name)}: window() failed for participant ${participant.id}: `
        + errorMessage(err), { cause: err });
    }
  }

  const queue = new Queue({ ...candidate.queueOptions, window: candidateWindow, now: () => clock, sweepIntervalMs: 0 });
  const states = new Map(); // id -> { participant, join, proposals, answer }, for those in the candidate's care
  const heap = new TimeHeap();
  let seq = 0;
  const waits = new Growing(Float64Array);
  const gaps = new Growing(Float64Array);
  let outsideWindow = 0;
  let largestQueue = 0;
  const sweeps = { count: 0, totalMs: 0, maxMs: 0 };
  const pairLines = [];
  let pairChunk = '';
  const timelineT = new Float64Array(TIMELINE_SAMPLES + 1);
  const timelineInCare = new Float64Array(TIMELINE_SAMPLES + 1);
  const sampleEvery = recording.durationMs / TIMELINE_SAMPLES;
  const sampleCount = recording.durationMs > 0 ? TIMELINE_SAMPLES + 1 : 1;
  let samples = 0;
  let nextSweep = sweepIntervalMs > 0 ? sweepIntervalMs : Infinity;
  let sweepNumber = 1;

  function setClock(t) {
    while (samples < sampleCount && samples * sampleEvery <= t) {
      timelineT[samples] = samples * sampleEvery;
      timelineInCare[samples++] = queue.size;
    }
    clock = t;
  }

  function forget(participant) {
    if (states.get(participant.id)?.participant === participant) states.delete(participant.id);
  }

  queue.on('propose', (a, b) => {
    for (const participant of [a, b]) {
      const state = states.get(participant.id);
      const n = state.proposals++;
      const start = offsets[state.join];
      const count = offsets[state.join + 1] - start;
      const index = count === 0 ? -1 : start + Math.min(n, count - 1);
      const kind = index < 0 ? ACCEPT : kinds[index];
      state.answer = null;
      if (kind === NO_ANSWER) continue;
      const item = {
        due: clock + (index < 0 ? medianDelay : delays[index]),
        seq: seq++,
        state,
        kind,
        exact: n < count ? index : -1, // the recorded answer that this one is
        done: false,
      };
      state.answer = item;
      heap.push(item);
    }
  });
  queue.on('pair', (a, b, info) => {
    forget(a);
    forget(b);
    const [waitA, waitB] = info.waitedMs;
    waits.push(waitA);
    waits.push(waitB);
    gaps.push(info.gap);
    const d = difference(a.score, b.score);
    if (!holds(candidateWindow(waitA, a), d) || !holds(candidateWindow(waitB, b), -d)) outsideWindow++;
    if (pairs) {
      pairChunk += `${JSON.stringify({ candidate: name, at: clock, ids: [a.id, b.id], waitedMs: info.waitedMs })}\n`;
      if (pairChunk.length >= PAIRS_CHUNK) {
        pairLines.push(pairChunk);
        pairChunk = '';
      }
    }
  });
  queue.on('expire', forget);

  // A scheduled answer, unless its participant is no longer in that
  // proposal: it has had another since (its `answer` is the latest one's),
  // or is not held any more, and then the Queue refuses the call.
  function apply(item) {
    item.done = true;
    const { state } = item;
    const id = state.participant.id;
    if (states.get(id) !== state || state.answer !== item) return;
    state.answer = null;
    if (item.kind === ACCEPT) {
      queue.accept(id);
    } else if (queue.decline(id)) {
      states.delete(id);
    }
  }

  function sweep() {
    const started = performance.now();
    queue.sweep();
    const ms = performance.now() - started;
    sweeps.count++;
    sweeps.totalMs += ms;
    if (ms > sweeps.maxMs) sweeps.maxMs = ms;
  }

  // Everything due before `t`, in time order: at one time, the answers due,
  // then the interval sweep, then the answers that the sweep's proposals
  // made due at once.
  function advance(t) {
    for (;;) {
      while (heap.size > 0 && heap.peek().done) heap.pop();
      const answerDue = heap.size > 0 ? heap.peek().due : Infinity;
      const next = Math.min(answerDue, nextSweep);
      if (next >= t) return;
      setClock(next);
      if (answerDue === next) {
        apply(heap.pop());
      } else {
        sweep();
        nextSweep = ++sweepNumber * sweepIntervalMs;
      }
    }
  }

  function join(line, number) {
    const { id } = line;
    if (carriedOver[number] === 1) return;
    const state = states.get(id);
    if (state !== undefined && (!line.move || queue.status(id).state === 'held')) return;
    const participant = {
      id, score: line.score, tags: line.tags ?? NO_TAGS, blockedTags: line.blockedTags ?? NO_TAGS,
    };
    states.set(id, { participant, join: number, proposals: 0, answer: null });
    const plain = line.waitedMs === 0 && !line.away && !line.move; // most joins: no options to read
    queue.join(participant, plain ? undefined : { waitedMs: line.waitedMs, away: line.away, move: line.move });
    if (queue.size > largestQueue) largestQueue = queue.size;
  }

  // At an accept or decline line, the answer that it records, when the
  // replay has it due now.
  function answerLine(line, answerNumber) {
    const state = states.get(line.id);
    const item = state?.answer;
    const recorded = lineAnswers[answerNumber];
    if (item != null && recorded >= 0 && item.exact === recorded && item.due === clock) apply(item);
  }

  let joins = 0;
  let answers = 0;
  const timeline = new Timeline();

  // The first pass has read every line: those of the recorder's layout are
  // read again trusting that, the others checked again. Lines that the file
  // has gained since are not replayed.
  let nextIrregular = 0;
  function onLine(text, start, end, lineNo, last) {
    if (lineNo > recording.lines) return;
    const regular = irregularLines[nextIrregular] !== lineNo;
    if (!regular) nextIrregular++;
    const kind = kindOf(text, start, regular);
    if (kind !== undefined && OUTCOMES.has(kind)) return;
    const line = regular ? scanLine(text, start, end, kind, true) : parseLine(text, start, end, lineNo, last, kind);
    const t = timeline.place(line, lineNo);
    if (OUTCOMES.has(line.e)) return;
    advance(t);
    setClock(t);
    switch (line.e) {
      case 'join':
        join(line, joins++);
        break;
      case 'leave':
        if (queue.leave(line.id)) states.delete(line.id);
        break;
      case 'pause':
        queue.pause(line.id);
        break;
      case 'resume':
        queue.resume(line.id);
        break;
      case 'sweep':
        if (sweepIntervalMs === null) sweep();
        break;
      case 'accept':
      case 'decline':
        answerLine(line, answers++);
        break;
      default:
        break;
    }
  }

  // The replay ends with the recording's last line: what would come after
  // it, even at its time, is beyond what the recording knows.
  await forEachLine(file, onLine, onChunk);
  setClock(recording.durationMs);
  if (pairChunk !== '') pairLines.push(pairChunk);
  const stats = queue.stats();
  queue.close();
  const waitMs = waits.values().sort();
  const gap = gaps.values().sort();
  return {
    result: {
      name,
      options: candidate.options,
      joined: stats.joined,
      paired: stats.paired,
      expired: stats.expired,
      left: stats.left,
      waiting: stats.waiting,
      held: stats.held,
      away: stats.away,
      proposed: stats.proposed,
      waitMs: percentiles(waitMs),
      gap: percentiles(gap),
      outsideWindow,
      largestQueue,
      sweeps,
      distributions: { waitMs, gap },
      timeline: { t: timelineT.slice(0, samples), inCare: timelineInCare.slice(0, samples) },
    },
    pairs: pairLines,
  };
}

module.exports = { runCandidate };
