'use strict';

// A live Queue on a fake clock, recorded by its option record, driven by a seeded random sequence
// of joins, leaves, pauses, resumes, sweeps and answers to its proposals:
// accepts and declines after random delays, and proposals left to time out.
// Times often repeat, so that calls at one moment are ordered by the file.

const fs = require('node:fs');
const { once } = require('node:events');
const { Queue } = require('../../../lib/queue.cjs');
const { seededRandom } = require('../../../examples/seeded-random.cjs');
const { window } = require('./window.cjs');

const NO_TAGS = [];

// Runs `steps` random steps, recorded to `file`; resolves, once the
// recording is written, to the live queue's pairings ({ at, ids, waitedMs })
// and its stats().
async function liveRun(file, { seed, steps = 3000, ...options }) {
  const { random } = seededRandom(seed);
  const int = (n) => Math.floor(random() * n);
  const stream = fs.createWriteStream(file);
  let clock = 0;
  const queue = new Queue({ ...options, window, now: () => clock, sweepIntervalMs: 0, record: stream });
  const pairs = [];
  queue.on('pair', (a, b, info) => pairs.push({ at: clock, ids: [a.id, b.id], waitedMs: info.waitedMs }));
  const answers = []; // { due, id, kind, proposal }, in the order scheduled
  const proposals = new Map(); // id -> proposals so far
  queue.on('propose', (a, b) => {
    for (const p of [a, b]) {
      const proposal = (proposals.get(p.id) ?? 0) + 1;
      proposals.set(p.id, proposal);
      const draw = random();
      if (draw < 0.15) continue; // left to time out
      const delay = random() < 0.2 ? 0 : int(options.acceptMs ?? 1000);
      answers.push({ due: clock + delay, id: p.id, kind: draw < 0.3 ? 'decline' : 'accept', proposal });
    }
  });
  let nextId = 0;
  const ids = () => [...queue.waiting().map((w) => w.participant.id)];
  for (let step = 0; step < steps; step++) {
    const stepAt = clock + (random() < 0.3 ? 0 : int(200));
    for (;;) {
      const due = answers.filter((a) => a.due <= stepAt).sort((a, b) => a.due - b.due)[0];
      if (due === undefined) break;
      answers.splice(answers.indexOf(due), 1);
      clock = due.due;
      if (proposals.get(due.id) === due.proposal) queue[due.kind](due.id);
    }
    clock = stepAt;
    const draw = random();
    const inCare = ids();
    const someone = inCare.length > 0 ? inCare[int(inCare.length)] : `u${nextId}`;
    if (draw < 0.45) {
      const rejoin = random() < 0.1;
      const id = rejoin ? `u${int(nextId + 1)}` : `u${nextId++}`;
      const status = queue.status(id);
      const move = status !== undefined && status.state !== 'held' && random() < 0.5;
      if (status !== undefined && !move) continue;
      const participant = {
        id,
        score: random() < 0.05 ? '18446744073709551615' : 1000 + int(400),
        tags: random() < 0.3 ? ['eu'] : NO_TAGS,
        blockedTags: random() < 0.1 ? ['eu'] : NO_TAGS,
      };
      queue.join(participant, { waitedMs: random() < 0.1 ? int(3000) : 0, away: random() < 0.05, move });
    } else if (draw < 0.55) {
      queue.leave(someone);
    } else if (draw < 0.62) {
      queue.pause(someone);
    } else if (draw < 0.7) {
      queue.resume(someone);
    } else {
      queue.sweep();
    }
  }
  const stats = queue.stats();
  queue.close();
  await once(stream, 'close');
  return { pairs, stats };
}

module.exports = { liveRun };
