'use strict';

// A synthetic recording, for a team with no traffic yet: a live Queue on a
// fake clock, swept every second, fed Poisson arrivals with normal scores,
// each participant leaving after an exponential patience unless paired
// first, and, with a ready check, answering after an exponential delay,
// recorded by the queue's option record.

const fs = require('node:fs');
const path = require('node:path');
const { once } = require('node:events');
const { Queue } = require('./queue.cjs');
const { checkOptions } = require('./validate.cjs');
const { invalidType, outOfRange, describe } = require('./errors.cjs');
const { seededRandom } = require('../examples/seeded-random.cjs');
const { TimeHeap } = require('./replay-structures.cjs');

const SYNTHESIZE_OPTIONS = new Set([
  'file', 'rate', 'durationS', 'scoreMean', 'scoreSd', 'patienceS', 'acceptMs', 'seed',
]);
const SWEEP_MS = 1000;
const ANSWER_MEAN_MS = 2000;
const DECLINE_SHARE = 0.1;
const SILENT_SHARE = 0.05;   // of proposals, left to time out
const STEPS_PER_TURN = 1024;

// The synthetic queue's window: 50 wide, 25 wider every second waited, up to 400.
function window(waitedMs) {
  return { range: Math.min(400, 50 + 25 * Math.floor(waitedMs / 1000)) };
}

function readPositiveNumber(options, key, fallback) {
  const value = options[key] ?? fallback;
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    throw outOfRange(`options.${key} must be a positive, finite number; got ${describe(value)}`);
  }
  return value;
}

function readOptions(options) {
  checkOptions(options, SYNTHESIZE_OPTIONS, 'synthesize');
  if (typeof options.file !== 'string' || options.file === '') {
    throw invalidType(`options.file must be the path of the recording to write; got ${describe(options.file)}`);
  }
  const scoreSd = options.scoreSd ?? 300;
  if (typeof scoreSd !== 'number' || !(scoreSd >= 0) || !Number.isFinite(scoreSd)) {
    throw outOfRange(`options.scoreSd must be a finite number, 0 or more; got ${describe(scoreSd)}`);
  }
  const seed = options.seed ?? 1;
  if (!Number.isSafeInteger(seed)) throw outOfRange(`options.seed must be a safe integer; got ${describe(seed)}`);
  const acceptMs = options.acceptMs ?? 0;
  if (!Number.isSafeInteger(acceptMs) || acceptMs < 0) {
    throw outOfRange('options.acceptMs must be an integer of milliseconds, 0 (no ready check) or more; '
      + `got ${describe(acceptMs)}`);
  }
  return {
    file: options.file,
    rate: readPositiveNumber(options, 'rate', 20),
    durationS: readPositiveNumber(options, 'durationS', 600),
    scoreMean: readPositiveNumber(options, 'scoreMean', 1500),
    scoreSd,
    patienceS: readPositiveNumber(options, 'patienceS', 60),
    acceptMs,
    seed,
  };
}

// Writes the recording; resolves to { joins }.
async function synthesize(options) {
  const { file, rate, durationS, scoreMean, scoreSd, patienceS, acceptMs, seed } = readOptions(options);
  const { random, normal } = seededRandom(seed);
  const exponential = (mean) => -mean * Math.log(1 - random());
  const temporary = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`);
  const stream = fs.createWriteStream(temporary);
  let clock = 0;
  const queue = new Queue({
    window, now: () => clock, sweepIntervalMs: 0, record: stream, ...(acceptMs > 0 ? { acceptMs } : {}),
  });
  const pending = new TimeHeap();
  let seq = 0;
  const schedule = (due, action) => pending.push({ due, seq: seq++, action });
  queue.on('propose', (a, b) => {
    for (const p of [a, b]) {
      const draw = random();
      if (draw < SILENT_SHARE) continue;
      const kind = draw < SILENT_SHARE + DECLINE_SHARE ? 'decline' : 'accept';
      const proposals = ++p.proposals;
      schedule(clock + Math.round(exponential(ANSWER_MEAN_MS)), () => {
        if (p.proposals === proposals) queue[kind](p.id);
      });
    }
  });

  const endMs = Math.round(durationS * 1000);
  let joins = 0;
  let steps = 0;
  schedule(SWEEP_MS, function sweep() {
    queue.sweep();
    if (clock + SWEEP_MS <= endMs) schedule(clock + SWEEP_MS, sweep);
  });
  schedule(Math.round(exponential(1000 / rate)), function arrive() {
    const id = `p${++joins}`;
    const participant = { id, score: Math.max(0, Math.round(normal(scoreMean, scoreSd))), proposals: 0 };
    queue.join(participant);
    schedule(clock + Math.round(exponential(patienceS * 1000)), () => queue.leave(id));
    const next = clock + Math.round(exponential(1000 / rate));
    if (next <= endMs) schedule(next, arrive);
  });
  const finished = once(stream, 'close');
  try {
    while (pending.size > 0 && pending.peek().due <= endMs) {
      const { due, action } = pending.pop();
      clock = due;
      action();
      // The recorder hands its lines to the stream after this turn of the
      // event loop: let it, before they pile up.
      if (++steps % STEPS_PER_TURN === 0) await new Promise(setImmediate);
      if (stream.writableNeedDrain) await once(stream, 'drain');
    }
    queue.close();
    await finished;
    const { recordDropped } = queue.stats();
    if (recordDropped > 0) throw new Error(`${recordDropped} lines of the recording were dropped`);
    fs.renameSync(temporary, file);
  } catch (err) {
    stream.destroy();
    fs.rmSync(temporary, { force: true });
    throw new Error(`cannot write ${file}: ${err.message}`, { cause: err });
  }
  return { joins };
}

module.exports = { synthesize };
