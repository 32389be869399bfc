'use strict';

// A matchmaking queue over one pool: it keeps who is waiting, widens
// windows as the wait grows, sweeps on a timer without blocking the event
// loop, expires long waiters, can require a pairing to fit both windows
// (on a MutualPairlot pool, which keeps each waiting participant's window),
// can hold a pairing until both have accepted it (a ready check), and keeps
// the place and wait of a participant who is away (paused) meanwhile.

const { EventEmitter } = require('node:events');
const { performance } = require('node:perf_hooks');
const { Pairlot, MutualPairlot } = require('./binding.cjs');
const { alreadyWaiting, errorMessage, queueClosed } = require('./errors.cjs');
const { Recorder } = require('./recorder.cjs');
const {
  NO_TAGS, checkOptions, readId, readJoinOptions, readParticipant, readQueueOptions, readWindow,
} = require('./validate.cjs');

// stats() reports the waits of the last this many participants paired, and
// the score gaps of their pairings.
const STATS_WAITS = 1024;
const STATS_GAPS = STATS_WAITS / 2;
const OPTIONS = new Set([
  'window', 'sweepIntervalMs', 'sweepSliceMs', 'maxWaitMs', 'acceptMs', 'awayMs', 'mutual', 'now', 'record',
]);

// The absolute difference of two canonical scores, as a number.
function gapOf(a, b) {
  if (a.length <= 15 && b.length <= 15) return Math.abs(a - b);
  const d = BigInt(a) - BigInt(b);
  return Number(d < 0n ? -d : d);
}

// Nearest-rank percentiles of the ring's latest values.
function percentiles(ring, seen) {
  const count = Math.min(seen, ring.length);
  const sorted = ring.slice(0, count).sort();
  const at = (p) => (count === 0 ? 0 : sorted[Math.ceil(p * count) - 1]);
  return { count, p50: at(0.5), p90: at(0.9), p99: at(0.99) };
}

// One participant in a queue's care, waiting or held. Its id, score and
// tags are as the pool reads them.
class Entry {
  constructor(participant, id, score, tags, blockedTags, joinedAt) {
    this.participant = participant;
    this.id = id;
    this.score = score;
    this.tags = tags;
    this.blockedTags = blockedTags;
    this.joinedAt = joinedAt;
    this.number = 0;          // its place in the order of joins, set once window() has returned
    this.poolId = '';         // the decimal text of its number
    this.inPool = false;      // waiting in the pool, where a search can find it
    this.proposal = null;     // while held: { first, second, at, info }, shared with its partner
    this.accepted = false;    // while held: it has accepted
    this.outOfOrder = false;  // it began waiting before someone ahead of it in #entries
    this.searchedIn = null;   // the sweep in which it came back from a proposal and searched
    this.away = false;        // paused: neither searched for nor searching
    this.awaySince = 0;
    this.recordedId = null;   // its id as a recording writes it, once one has
  }
}

class Queue extends EventEmitter {
  #window;
  #now;
  #maxWaitMs;
  #acceptMs;              // 0: no ready check
  #awayMs;
  #sweepIntervalMs;
  #sweepSliceMs;
  #pool;
  #entries = new Map();   // everyone in the queue's care, waiting or held, by id, in the order of their numbers
  #byPoolId = new Map();  // pool id -> entry, for those waiting in the pool
  #joins = 0;             // numbers the entries: their pool ids, and a sweep knows who came after it began
  #held = 0;
  #away = 0;
  #closed = false;
  #recorder = null;
  #ownsRecorder = false;  // made from this queue's option, so close() ends its stream
  // Entries joined with a wait longer than that of someone before them, out
  // of the order of #entries by wait; #latestJoinedAt is when the latest of
  // the others began waiting.
  #outOfOrder = new Set();
  #latestJoinedAt = -Infinity;
  #timer = null;
  #immediate = null;
  #timedSweep = null;
  #counts = { joined: 0, paired: 0, expired: 0, left: 0, proposed: 0 };
  #waits = new Float64Array(STATS_WAITS); // a ring of the latest waits of those paired
  #waitsSeen = 0;
  #gaps = new Float64Array(STATS_GAPS);   // and of the score gaps of their pairings
  #gapsSeen = 0;

  constructor(options) {
    super();
    checkOptions(options, OPTIONS, 'Queue');
    const { window, now, sweepIntervalMs, sweepSliceMs, maxWaitMs, acceptMs, awayMs, mutual } = readQueueOptions(options);
    this.#window = window;
    this.#now = now;
    this.#sweepIntervalMs = sweepIntervalMs;
    this.#sweepSliceMs = sweepSliceMs;
    this.#maxWaitMs = maxWaitMs;
    this.#acceptMs = acceptMs;
    this.#awayMs = awayMs;
    this.#pool = mutual ? new MutualPairlot() : new Pairlot();
    if (options.record !== undefined) this.#startRecording(options.record, mutual);
    if (this.#sweepIntervalMs > 0) this.#scheduleSweep(this.#sweepIntervalMs);
  }

  // The text an id is keyed by: a string as it is, a number or bigint as its
  // decimal text (7, 7n and '7' are one id; '007' is another).
  static canonicalId(id) {
    return readId(id, 'id');
  }

  get size() {
    return this.#entries.size;
  }

  has(id) {
    return this.#entries.has(readId(id, 'id'));
  }

  get(id) {
    return this.#entries.get(readId(id, 'id'))?.participant;
  }

  join(participant, options) {
    this.#refuseClosed();
    const { id, score, tags, blockedTags } = readParticipant(participant);
    const { waitedMs, away, move } = readJoinOptions(options);
    // With move, it takes the place of one waiting or away under its id, and its wait.
    const replaced = move ? this.#entries.get(id) : undefined;
    if (replaced === undefined) this.#refuseKnown(id);
    else if (replaced.proposal !== null) throw alreadyWaiting(id, 'held');
    const now = this.#now();
    const joinedAt = replaced === undefined ? now - waitedMs : Math.min(replaced.joinedAt, now - waitedMs);
    const entry = new Entry(participant, id, score, tags, blockedTags, joinedAt);
    const joins = this.#joins;
    const window = away ? null : readWindow(this.#window(now - joinedAt, participant));
    if (replaced !== undefined && this.#entries.get(id) === replaced) {
      this.#forget(replaced);
      this.#counts.expired++;
      this.#recorder?.outcome('expire', now, replaced, 'moved');
      this.emit('expire', replaced.participant, 'moved');
    }
    if (this.#joins !== joins) this.#refuseKnown(id); // window() or a listener joined someone, maybe this id
    this.#recorder?.join(now, entry, waitedMs, away, move);
    entry.number = ++this.#joins;
    entry.poolId = String(entry.number);
    if (away) {
      this.#counts.joined++;
      this.#add(entry);
      this.#markAway(entry, now);
      return null;
    }
    const partner = this.#search(entry, window);
    this.#counts.joined++;
    if (partner === null || this.#acceptMs > 0) this.#add(entry);
    if (partner === null) return null;
    this.#found(entry, partner, now);
    return partner.participant;
  }

  leave(id) {
    this.#refuseClosed();
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined) return false;
    this.#record('leave', entry);
    if (entry.proposal !== null) return this.#decline(entry, 'left');
    this.#forget(entry);
    this.#counts.left++;
    return true;
  }

  accept(id) {
    this.#refuseClosed();
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined || entry.proposal === null || entry.accepted) return false;
    // Read only for a recording, which writes the accept and the pair it makes at one moment.
    const now = this.#recorder === null ? 0 : this.#now();
    this.#recorder?.call('accept', now, entry);
    entry.accepted = true;
    const { first, second, info } = entry.proposal;
    if (!first.accepted || !second.accepted) return true;
    this.#held -= 2;
    this.#forget(first);
    this.#forget(second);
    this.#countPair(info);
    this.#recorder?.pairing('pair', now, first, second, info);
    this.emit('pair', first.participant, second.participant, info);
    return true;
  }

  decline(id) {
    this.#refuseClosed();
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined || entry.proposal === null) return false;
    this.#record('decline', entry);
    return this.#decline(entry, 'declined');
  }

  // A participant away (a socket reconnecting, say) keeps its place and its
  // wait, but is neither searched for nor searching; a held one drops out of
  // its proposal, and its partner searches again.
  pause(id) {
    this.#refuseClosed();
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined || entry.away) return false;
    const now = this.#now();
    this.#recorder?.call('pause', now, entry);
    const { proposal } = entry;
    if (proposal !== null) {
      const partner = proposal.first === entry ? proposal.second : proposal.first;
      this.#dissolve(proposal);
      this.#markAway(entry, now);
      this.#requeue(partner, 'declined', now, null);
      return true;
    }
    this.#leavePool(entry);
    this.#markAway(entry, now);
    return true;
  }

  // An away participant back: it searches at once, with the window of its wait.
  resume(id) {
    this.#refuseClosed();
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined || !entry.away) return false;
    const now = this.#now();
    this.#recorder?.call('resume', now, entry);
    entry.away = false;
    this.#away--;
    this.#comeBack(entry, now, null);
    return true;
  }

  // Where a participant stands: undefined when not in the queue's care.
  status(id) {
    const entry = this.#entries.get(readId(id, 'id'));
    if (entry === undefined) return undefined;
    const waitedMs = this.#now() - entry.joinedAt;
    const { proposal } = entry;
    if (proposal === null) {
      return { state: entry.away ? 'away' : 'waiting', waitedMs, partner: null, accepted: false, partnerAccepted: false };
    }
    const partner = proposal.first === entry ? proposal.second : proposal.first;
    return {
      state: 'held', waitedMs, partner: partner.participant, accepted: entry.accepted, partnerAccepted: partner.accepted,
    };
  }

  // Everyone in the queue's care, longest wait first, each wait as of the
  // moment of the call.
  waiting() {
    const now = this.#now();
    const entries = [...this.#entries.values()];
    if (this.#outOfOrder.size > 0) entries.sort((a, b) => a.joinedAt - b.joinedAt || a.number - b.number);
    return entries.map((entry) => ({ participant: entry.participant, waitedMs: now - entry.joinedAt, away: entry.away }));
  }

  stats() {
    const longest = this.#longestWaiting();
    return {
      waiting: this.#entries.size - this.#held - this.#away,
      held: this.#held,
      away: this.#away,
      longestWaitMs: longest === null ? 0 : this.#now() - longest.joinedAt,
      ...this.#counts,
      waitMs: percentiles(this.#waits, this.#waitsSeen),
      gap: percentiles(this.#gaps, this.#gapsSeen),
      recordDropped: this.#recorder === null ? 0 : this.#recorder.dropped,
    };
  }

  sweep() {
    const sweep = this.#beginSweep(false);
    this.#sweepUntil(sweep, Infinity);
    this.emit('sweep', sweep.pairs);
    return sweep.pairs;
  }

  // Stops the timer and a timed sweep under way. After it the calls that
  // change who is in the queue's care throw, so that what waiting() lists
  // stays as it is; waiting(), stats() and status() still answer.
  close() {
    this.#closed = true;
    clearTimeout(this.#timer);
    clearImmediate(this.#immediate);
    if (this.#timedSweep !== null) this.#timedSweep.stopped = true;
    this.#timedSweep = null;
    this.#recorder?.flush(this.#ownsRecorder);
  }

  // `record` is the option as given, or a recorder that another part of
  // this package hands from queue to queue, each writing its own header.
  #startRecording(record, mutual) {
    this.#ownsRecorder = !(record instanceof Recorder);
    this.#recorder = this.#ownsRecorder ? new Recorder(record) : record;
    this.#recorder.header(this.#now(), this.#ownsRecorder ? 'Queue' : 'RedisQueue', {
      mutual,
      maxWaitMs: this.#maxWaitMs,
      acceptMs: this.#acceptMs,
      awayMs: this.#awayMs,
      sweepIntervalMs: this.#sweepIntervalMs,
      sweepSliceMs: this.#sweepSliceMs,
    });
  }

  // A call on a participant, as the recording has it, at the time of the call.
  #record(kind, entry) {
    if (this.#recorder !== null) this.#recorder.call(kind, this.#now(), entry);
  }

  // Adds an entry to those in the queue's care, after all others.
  #add(entry) {
    this.#entries.set(entry.id, entry);
    if (entry.joinedAt >= this.#latestJoinedAt) {
      this.#latestJoinedAt = entry.joinedAt;
    } else {
      entry.outOfOrder = true;
      this.#outOfOrder.add(entry);
    }
  }

  // Takes an entry out of the queue's care, and out of the pool if it is there.
  #forget(entry) {
    this.#entries.delete(entry.id);
    if (entry.outOfOrder) this.#outOfOrder.delete(entry);
    if (entry.away) this.#away--;
    this.#leavePool(entry);
  }

  #leavePool(entry) {
    if (!entry.inPool) return;
    this.#pool.Cancel(entry.poolId);
    this.#byPoolId.delete(entry.poolId);
    entry.inPool = false;
  }

  #markAway(entry, now) {
    entry.away = true;
    entry.awaySince = now;
    this.#away++;
  }

  // The waiting entry that began waiting first, or null: the first waiting
  // one in #entries, unless one out of order began before it.
  #longestWaiting() {
    let longest = null;
    for (const entry of this.#entries.values()) {
      if (entry.proposal !== null || entry.away) continue;
      longest = entry;
      break;
    }
    for (const entry of this.#outOfOrder) {
      if (entry.proposal === null && !entry.away && (longest === null || entry.joinedAt < longest.joinedAt)) {
        longest = entry;
      }
    }
    return longest;
  }

  // A pairing found at `now`: made, or with a ready check proposed and held.
  // Counted before its event, so that listeners see it.
  #found(searcher, partner, now) {
    const info = { waitedMs: [now - searcher.joinedAt, now - partner.joinedAt], gap: gapOf(searcher.score, partner.score) };
    if (this.#acceptMs === 0) {
      this.#forget(searcher);
      this.#forget(partner);
      this.#countPair(info);
      this.#recorder?.pairing('pair', now, searcher, partner, info);
      this.emit('pair', searcher.participant, partner.participant, info);
      return;
    }
    const proposal = { first: searcher, second: partner, at: now, info };
    searcher.proposal = proposal;
    partner.proposal = proposal;
    searcher.accepted = false;
    partner.accepted = false;
    this.#held += 2;
    this.#counts.proposed += 2;
    this.#recorder?.pairing('propose', now, searcher, partner, info);
    this.emit('propose', searcher.participant, partner.participant, info);
  }

  #countPair(info) {
    this.#counts.paired += 2;
    this.#waits[this.#waitsSeen++ % STATS_WAITS] = info.waitedMs[0];
    this.#waits[this.#waitsSeen++ % STATS_WAITS] = info.waitedMs[1];
    this.#gaps[this.#gapsSeen++ % STATS_GAPS] = info.gap;
  }

  // A held entry declines or leaves (`reason`, as its partner hears it): it
  // goes, and its partner waits again.
  #decline(entry, reason) {
    const partner = entry === entry.proposal.first ? entry.proposal.second : entry.proposal.first;
    this.#dissolve(entry.proposal);
    this.#forget(entry);
    this.#counts.left++;
    this.#requeue(partner, reason, this.#now(), null);
    return true;
  }

  #dissolve(proposal) {
    this.#held -= 2;
    proposal.first.proposal = null;
    proposal.second.proposal = null;
  }

  // The sweep's turn of a held pair whose time to accept has run out: who
  // has not accepted expires, who has waits again.
  #timeOut(proposal, now, sweep) {
    const pair = [proposal.first, proposal.second];
    this.#dissolve(proposal);
    for (const entry of pair) {
      if (entry.accepted) continue;
      this.#forget(entry);
      this.#counts.expired++;
    }
    for (const entry of pair) {
      if (entry.accepted) continue;
      this.#recorder?.outcome('expire', now, entry, 'accept');
      this.emit('expire', entry.participant, 'accept');
    }
    for (const entry of pair) if (entry.accepted) this.#requeue(entry, 'timeout', now, sweep);
  }

  // A held entry back to waiting after its proposal fell through: 'requeue'
  // tells why, before its search, so that a 'propose' of that search comes
  // after it.
  #requeue(entry, reason, now, sweep) {
    this.#recorder?.outcome('requeue', now, entry, reason);
    this.emit('requeue', entry.participant, reason, { waitedMs: now - entry.joinedAt });
    this.#comeBack(entry, now, sweep);
  }

  // An entry back to waiting, at its place and with its wait, searches at
  // once, unless a listener has meanwhile taken it out of waiting. Back in
  // a sweep, that search is its turn in the sweep.
  #comeBack(entry, now, sweep) {
    if (!this.#isWaiting(entry)) return;
    entry.searchedIn = sweep;
    const waitedMs = now - entry.joinedAt;
    const window = this.#windowFor(entry, waitedMs, sweep);
    if (!this.#isWaiting(entry) || sweep?.stopped) return;
    const partner = this.#search(entry, window);
    if (partner === null) return;
    if (sweep !== null) sweep.pairs++;
    this.#found(entry, partner, now);
  }

  // Still in the queue's care, and neither held nor away.
  #isWaiting(entry) {
    return this.#entries.get(entry.id) === entry && entry.proposal === null && !entry.away;
  }

  #refuseKnown(id) {
    const entry = this.#entries.get(id);
    if (entry !== undefined) throw alreadyWaiting(id, entry.proposal !== null ? 'held' : 'waiting');
  }

  #refuseClosed() {
    if (this.#closed) throw queueClosed();
  }

  // Searches with the window: the partner's entry, both having left the pool;
  // or null, the entry waiting in it. The pool copies tags at an entry's
  // first call and keeps them, so later calls pass none.
  #search(entry, { range, lowerLimit }) {
    const first = !entry.inPool;
    const { peer } = this.#pool.Match(entry.poolId, entry.score, range, lowerLimit,
      first ? entry.tags : NO_TAGS, first ? entry.blockedTags : NO_TAGS);
    if (peer === '0') {
      if (first) {
        entry.inPool = true;
        this.#byPoolId.set(entry.poolId, entry);
      }
      return null;
    }
    if (!first) {
      entry.inPool = false;
      this.#byPoolId.delete(entry.poolId);
    }
    const partner = this.#byPoolId.get(peer);
    partner.inPool = false;
    this.#byPoolId.delete(peer);
    return partner;
  }

  // window()'s result for an entry in a sweep. In a timed sweep nobody can
  // catch what it throws, so the error says whose window it was.
  #windowFor(entry, waitedMs, sweep) {
    try {
      return readWindow(this.#window(waitedMs, entry.participant));
    } catch (err) {
      if (sweep === null || !sweep.timed) throw err;
      throw new Error(`window() failed for participant ${entry.id} in a timed sweep: ${errorMessage(err)}`,
        { cause: err });
    }
  }

  #beginSweep(timed) {
    if (this.#recorder !== null) this.#recorder.sweep(this.#now());
    return {
      entries: this.#entries.values(), end: this.#joins, pairs: 0, startedAt: performance.now(), stopped: false, timed,
    };
  }

  // Sweeps on until the deadline (performance.now()) has passed or close()
  // stops it; true when everyone who was in the queue's care as the sweep
  // began has had a turn. A Map's iterator skips entries deleted meanwhile
  // and reaches new ones last.
  #sweepUntil(sweep, deadline) {
    const now = this.#now();
    for (;;) {
      const { done, value: entry } = sweep.entries.next();
      if (done || entry.number > sweep.end) return true;
      this.#turn(entry, now, sweep);
      if (sweep.stopped || performance.now() >= deadline) return false;
    }
  }

  // An entry's turn in a sweep: a held one may time out; a waiting one
  // expires or searches again, unless it has searched in this sweep already.
  #turn(entry, now, sweep) {
    if (entry.proposal !== null) {
      if (now - entry.proposal.at >= this.#acceptMs) this.#timeOut(entry.proposal, now, sweep);
      return;
    }
    if (entry.searchedIn === sweep) return;
    const waitedMs = now - entry.joinedAt;
    const expiry = waitedMs >= this.#maxWaitMs ? 'wait'
      : entry.away && now - entry.awaySince >= this.#awayMs ? 'away' : null;
    if (expiry !== null) {
      this.#forget(entry);
      this.#counts.expired++;
      this.#recorder?.outcome('expire', now, entry, expiry);
      this.emit('expire', entry.participant, expiry);
      return;
    }
    if (entry.away) return;
    const window = this.#windowFor(entry, waitedMs, sweep);
    // window() may have made it leave, be paired or go away, or closed the queue.
    if (!this.#isWaiting(entry) || sweep.stopped) return;
    const partner = this.#search(entry, window);
    if (partner === null) return;
    sweep.pairs++;
    this.#found(entry, partner, now);
  }

  #scheduleSweep(delay) {
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#timedSweep = this.#beginSweep(true);
      this.#sweepSlice();
    }, delay);
    this.#timer.unref();
  }

  // One slice of the timed sweep. A listener or window() that throws ends
  // the slice, not the sweep: the next slice goes on after that participant.
  #sweepSlice() {
    this.#immediate = null;
    const sweep = this.#timedSweep;
    let done = false;
    try {
      done = this.#sweepUntil(sweep, performance.now() + this.#sweepSliceMs);
    } finally {
      // Kept referenced: with only unreferenced immediates pending, the event
      // loop may block in its poll for I/O before running the next slice.
      if (this.#timedSweep === sweep && !done) this.#immediate = setImmediate(() => this.#sweepSlice());
    }
    if (!done || this.#timedSweep !== sweep) return; // more to do, or closed meanwhile
    this.#timedSweep = null;
    this.#scheduleSweep(Math.max(0, this.#sweepIntervalMs - (performance.now() - sweep.startedAt)));
    this.emit('sweep', sweep.pairs);
  }
}

module.exports = { Queue };
