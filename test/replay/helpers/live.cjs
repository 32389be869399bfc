'use strict';

// A live Queue on a fake clock, recorded, driven by a seeded random sequence
// of joins, leaves, pauses, resumes, sweeps and answers to its proposals:
// accepts and declines after random delays, and proposals left to time out.
// Times often repeat, so that calls at one moment are ordered by the file.

const fs = require('node:fs');
const { Queue } = require('../../../lib/queue.cjs');
const { seededRandom } = require('../../../examples/seeded-random.cjs');
const { window } = require('./window.cjs');

const NO_TAGS = [];

// A recorder of a queue's traffic, as docs/replay.md lays it out, from the
// calls the driver makes and the queue's events.
function recordedQueue(options, lines) {
  let clock = 0;
  const queue = new Queue({ ...options, window, now: () => clock, sweepIntervalMs: 0 });
  lines.push(JSON.stringify({
    e: 'header', t: 0, version: 1, clock: 0, source: 'Queue', ids: 'plain',
    options: {
      mutual: options.mutual ?? false, maxWaitMs: options.maxWaitMs ?? null, acceptMs: options.acceptMs ?? 0,
      awayMs: options.awayMs ?? null, sweepIntervalMs: 0, sweepSliceMs: 4,
    },
  }));
  const line = (fields) => lines.push(JSON.stringify({ e: fields.e, t: clock, ...fields }));
  for (const e of ['pair', 'propose']) queue.on(e, (a, b, info) => line({ e, ids: [a.id, b.id], ...info }));
  // An expire 'moved' is written before the join that causes it, as join() writes it.
  queue.on('expire', (p, reason) => reason !== 'moved' && line({ e: 'expire', id: p.id, reason }));
  queue.on('requeue', (p, reason) => line({ e: 'requeue', id: p.id, reason }));
  return {
    queue,
    setClock: (t) => { clock = t; },
    join(participant, { waitedMs = 0, away = false, move = false }) {
      const fields = { e: 'join', id: participant.id, score: participant.score };
      if (participant.tags.length > 0) fields.tags = participant.tags;
      if (participant.blockedTags.length > 0) fields.blockedTags = participant.blockedTags;
      if (waitedMs > 0) fields.waitedMs = waitedMs;
      if (away) fields.away = true;
      if (move) fields.move = true;
      const replaced = move && queue.has(participant.id) ? queue.get(participant.id) : null;
      if (replaced !== null) line({ e: 'expire', id: replaced.id, reason: 'moved' });
      line(fields);
      queue.join(participant, { waitedMs, away, move });
    },
    // A call on one participant, written first when it will take effect.
    call(kind, id) {
      const status = queue.status(id);
      const takes = {
        leave: status !== undefined,
        accept: status?.state === 'held' && !status.accepted,
        decline: status?.state === 'held',
        pause: status !== undefined && status.state !== 'away',
        resume: status?.state === 'away',
      }[kind];
      if (takes) line({ e: kind, id });
      queue[kind](id);
    },
    sweep() {
      line({ e: 'sweep' });
      queue.sweep();
    },
  };
}

// Runs `steps` random steps; writes the recording to `file` and resolves to
// the live queue's pairings ({ at, ids, waitedMs }) and its stats().
function liveRun(file, { seed, steps = 3000, ...options }) {
  const { random } = seededRandom(seed);
  const int = (n) => Math.floor(random() * n);
  const lines = [];
  const live = recordedQueue(options, lines);
  const { queue } = live;
  let clock = 0;
  const setClock = (t) => {
    clock = t;
    live.setClock(t);
  };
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
      setClock(due.due);
      if (proposals.get(due.id) === due.proposal) live.call(due.kind, due.id);
    }
    setClock(stepAt);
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
      live.join(participant, { waitedMs: random() < 0.1 ? int(3000) : 0, away: random() < 0.05, move });
    } else if (draw < 0.55) {
      live.call('leave', someone);
    } else if (draw < 0.62) {
      live.call('pause', someone);
    } else if (draw < 0.7) {
      live.call('resume', someone);
    } else {
      live.sweep();
    }
  }
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  return { pairs, stats: queue.stats() };
}

module.exports = { liveRun };
