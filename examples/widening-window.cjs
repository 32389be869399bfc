'use strict';

// Widening the window as a participant waits. Each participant first asks for
// a close match; a timer then calls Match again for everyone still waiting,
// with a larger range each time, until someone fits or the participant has
// waited too long and is cancelled.

const { Pairlot } = require('pairlot');

const RANGE_START = 10;          // first search: partners within +-10
const RANGE_STEP = 25;           // each widening adds this much...
const RANGE_MAX = 300;           // ...up to this cap
const WIDEN_EVERY_MS = 40;
const GIVE_UP_AFTER_MS = 1000;
const PLAYERS = 30;
const ARRIVE_EVERY_MS = 15;

class Matchmaker {
  constructor(onPair, onGiveUp) {
    this.pool = new Pairlot();
    this.waiting = new Map();    // id -> { score, range, tags, blockedTags, since }
    this.onPair = onPair;
    this.onGiveUp = onGiveUp;
    this.timer = setInterval(() => this.widen(), WIDEN_EVERY_MS);
  }

  join(id, score, tags, blockedTags) {
    const entry = { score, range: RANGE_START, tags, blockedTags, since: Date.now() };
    this.search(id, entry);
  }

  // One search with the entry's current range; a symmetric window, +-range.
  search(id, entry) {
    const r = String(entry.range);
    const { peer } = this.pool.Match(id, entry.score, r, '-' + r, entry.tags, entry.blockedTags);
    if (peer === '0') {
      this.waiting.set(id, entry);
      return;
    }
    const other = this.waiting.get(peer);
    this.waiting.delete(id);
    this.waiting.delete(peer);
    this.onPair(id, peer, Math.abs(Number(entry.score) - Number(other.score)), entry.range);
  }

  widen() {
    const now = Date.now();
    // A Map iteration skips entries deleted during it, so a partner paired
    // earlier in this sweep is not searched again.
    for (const [id, entry] of this.waiting) {
      if (now - entry.since >= GIVE_UP_AFTER_MS) {
        this.pool.Cancel(id);
        this.waiting.delete(id);
        this.onGiveUp(id);
      } else {
        // Searching on at the cap still finds newcomers whose own windows
        // were too narrow to reach this participant.
        entry.range = Math.min(RANGE_MAX, entry.range + RANGE_STEP);
        this.search(id, entry);
      }
    }
  }

  close() {
    clearInterval(this.timer);
  }
}

// Scores spread over 1000..2199, one arrival every ARRIVE_EVERY_MS.
const scores = Array.from({ length: PLAYERS }, (_, i) => 1000 + ((i * 7919) % 1200));
let resolved = 0;
function done() {
  if (++resolved === PLAYERS) {
    matchmaker.close();
    console.log('everyone was paired or gave up');
  }
}
const matchmaker = new Matchmaker(
  (a, b, gap, range) => {
    console.log(`paired ${a} with ${b}: score gap ${gap}, window +-${range}`);
    done();
    done();
  },
  (id) => {
    console.log(`${id} gave up`);
    done();
  });

let next = 0;
const arrivals = setInterval(() => {
  const id = String(next + 1);
  matchmaker.join(id, String(scores[next]), ['eu'], []);
  if (++next === PLAYERS) clearInterval(arrivals);
}, ARRIVE_EVERY_MS);
