'use strict';

// Widening the window as a participant waits, on real timers. Each
// participant first asks for a close match; the queue's timer then searches
// again for everyone still waiting, with a window widened by the wait, until
// someone fits or the participant has waited too long and expires.

const { Queue } = require('pairlot');

const RANGE_START = 10;          // first search: partners within +-10
const RANGE_STEP = 25;           // each widening adds this much...
const RANGE_MAX = 300;           // ...up to this cap
const WIDEN_EVERY_MS = 40;
const GIVE_UP_AFTER_MS = 1000;
const PLAYERS = 30;
const ARRIVE_EVERY_MS = 15;

const rangeAfter = (waitedMs) => Math.min(RANGE_MAX, RANGE_START + RANGE_STEP * Math.floor(waitedMs / WIDEN_EVERY_MS));

const queue = new Queue({
  // The participant object is ours: it keeps its latest window for the printout.
  window: (waitedMs, player) => {
    player.range = rangeAfter(waitedMs);
    return { range: player.range };
  },
  sweepIntervalMs: WIDEN_EVERY_MS,
  maxWaitMs: GIVE_UP_AFTER_MS,
});

// Scores spread over 1000..2199, one arrival every ARRIVE_EVERY_MS.
const scores = Array.from({ length: PLAYERS }, (_, i) => 1000 + ((i * 7919) % 1200));
let resolved = 0;
let next = 0;

// The queue's timer keeps no process alive; this interval does, until
// everyone has been paired or has expired.
const arrivals = setInterval(() => {
  if (next < PLAYERS) {
    queue.join({ id: String(next + 1), score: scores[next], tags: ['eu'] });
    next++;
  }
}, ARRIVE_EVERY_MS);

function done(count) {
  resolved += count;
  if (resolved < PLAYERS) return;
  clearInterval(arrivals);
  queue.close();
  console.log('everyone was paired or gave up');
}

queue.on('pair', (a, b) => {
  console.log(`paired ${a.id} with ${b.id}: score gap ${Math.abs(a.score - b.score)}, window +-${a.range}`);
  done(2);
});
queue.on('expire', (player) => {
  console.log(`${player.id} gave up`);
  done(1);
});
