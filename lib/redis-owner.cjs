'use strict';

// The owner of a RedisQueue: the one process at a time that holds the
// lease. It reads the stream of joins and requests through the consumer
// group, feeds a Queue, and writes each outcome, the acks of its entries and
// the freeing of its ids in one commit at a time. Every script it runs first
// checks its token, so an owner paused or cut off past its lease changes
// nothing. Entries stay pending until their outcome is written, so a new
// owner claims them and replays them in stream order, each wait taken from
// its entry's time.
//
// It talks to the RedisQueue that made it through onAcquired, once the
// pending entries are replayed, onWarning, for an entry it drops, and
// onLost, once it has lost the lease.

const { performance } = require('node:perf_hooks');
const { Queue } = require('./queue.cjs');
const { strayEntry } = require('./errors.cjs');
const { readParticipant } = require('./validate.cjs');
const { RETRY_MS, BLOCK_MS, command, failureOf, sleep } = require('./redis-scripts.cjs');
const {
  TRIM_EVERY_MS, compareIds, decodeEntry, encodeBatch, encodeOutcome, encodeReply, entryMs, joinHold,
} = require('./redis-protocol.cjs');

const RENEWS_PER_LEASE = 3;         // renewals within one lease
const SLICES_PER_RENEWAL = 2;       // entries are carried out in slices of this part of a renewal's interval
const MIN_READ = 16;                // bounds of the adaptive batch of the reads
const MAX_READ = 4096;
const MAX_OUTBOX = 8192;            // outcomes waiting for a commit, past which the owner reads no more
const CLAIM_COUNT = 5000;           // entries taken over per script at a takeover
const SNAPSHOT_EVERY_MS = 250;

// A participant the owner has admitted, as its join came in the stream.
class Admission {
  constructor(id, entry, member, ticket, waitedMs) {
    this.id = id;
    this.entry = entry;
    this.member = member;
    this.ticket = ticket;
    this.joinedAt = entryMs(entry) - waitedMs; // whichever owner admits it
    this.proposal = null;            // the latest proposal made to it
    this.pausedBy = null;            // while away: the entry of its pause, pending so that a replay pauses it too
  }
}

// What the owner has decided and not yet written: the next commit.
class Outbox {
  constructor() {
    this.acks = [];             // entries whose outcome it holds
    this.frees = [];            // { id, held }: ids that wait no more, each with its joinHold()
    this.outcomes = new Map();  // member -> texts of its messages, in the order decided
    this.size = 0;              // texts in outcomes
    this.counts = { paired: 0, expired: 0, left: 0, proposed: 0, strays: 0 };
    this.snapshot = '';         // the figures of the owner's memory, when they changed
  }

  get empty() {
    return this.acks.length === 0 && this.size === 0 && this.snapshot === '';
  }

  push(member, text) {
    const texts = this.outcomes.get(member);
    if (texts === undefined) this.outcomes.set(member, [text]);
    else texts.push(text);
    this.size++;
  }

  // Drops what was decided for a process removed, which would make its
  // outcome stream anew.
  drop(member) {
    this.size -= this.outcomes.get(member)?.length ?? 0;
    this.outcomes.delete(member);
  }
}

class Owner {
  #scripts;
  #control;               // the connection of the blocking reads
  #stream;
  #token;
  #leaseMs;
  #leaveAfterMs;
  #beatMs;
  #onAcquired;
  #onWarning;
  #onLost;
  #now;                   // Redis's clock, carried on by this process's: the entries' ids are its times
  #queue;
  #validUntil;            // performance.now() past which the lease may have run out
  #admitted = new WeakMap(); // participant -> its Admission
  #pending = new Map();   // canonical id -> Admission, in stream order
  #byMember = new Map();  // member -> Set of its canonical ids waiting or held
  #alive = new Map();     // member -> its last heartbeat, as of the latest look
  #removed = new Set();   // members removed: their heartbeats stopped, or they said goodbye
  #outbox = new Outbox();
  #commits = 0;           // numbers each commit, so that one sent again is applied once
  #committing = false;
  #flushing = Promise.resolve(); // the commit under way
  #flushQueued = false;
  #readCount = MIN_READ;
  #lastId = '0-0';        // of the last entry read
  #takenAt = null;        // the stream's last id when the owner first looked at the processes
  #recover = false;       // the entries of a read whose reply was lost are read again
  #trimmedAt = 0;
  #snapshot = '';         // the last figures put in the outbox
  #proposals = 0;
  #timers = [];
  #due = null;            // a look at the heartbeats due before the next
  #stopped = false;       // reads no more
  #lost = false;          // writes no more

  // lease: { token, sentAt, time }, the acquisition: its token, when it was
  // sent (performance.now()) and Redis's TIME in its reply.
  constructor({
    scripts, control, keys, lease, queueOptions, leaseMs, leaveAfterMs, beatMs, onAcquired, onWarning, onLost,
  }) {
    this.#scripts = scripts;
    this.#control = control;
    this.#stream = keys.stream;
    this.#token = lease.token;
    this.#leaseMs = leaseMs;
    this.#leaveAfterMs = leaveAfterMs;
    this.#beatMs = beatMs;
    this.#onAcquired = onAcquired;
    this.#onWarning = onWarning;
    this.#onLost = onLost;
    this.#validUntil = lease.sentAt + leaseMs;
    const [seconds, micros] = lease.time;
    const redisAt = Number(seconds) * 1000 + Math.floor(Number(micros) / 1000);
    this.#now = () => redisAt + (performance.now() - lease.sentAt);
    this.#queue = new Queue({ ...queueOptions, now: this.#now });
    this.#queue.on('pair', (a, b, info) => {
      this.#settle(this.#admitted.get(a), { kind: 'pair', peer: peer(b), info }, 'paired');
      this.#settle(this.#admitted.get(b), { kind: 'pair', peer: peer(a), info: reversed(info) }, 'paired');
    });
    this.#queue.on('propose', (a, b, info) => {
      const proposal = `${this.#token}.${++this.#proposals}`;
      this.#propose(a, { kind: 'propose', peer: peer(b), info, proposal });
      this.#propose(b, { kind: 'propose', peer: peer(a), info: reversed(info), proposal });
    });
    this.#queue.on('expire', (p, reason) => this.#settle(this.#admitted.get(p), { kind: 'expire', reason }, 'expired'));
    this.#queue.on('requeue', (p, reason, info) => this.#requeue(this.#admitted.get(p), reason, info));
  }

  // Replays the entries pending, then reads on until the lease is lost or
  // close() stops it.
  async run() {
    this.#timers.push(setInterval(() => this.#renew(), this.#leaseMs / RENEWS_PER_LEASE));
    this.#timers.push(setInterval(() => this.#reap(), this.#beatMs));
    this.#timers.push(setInterval(() => this.#takeSnapshot(), SNAPSHOT_EVERY_MS));
    try {
      await this.#reap(true);
      // Ahead of every outcome this owner decides: the ready checks under way
      // are forgotten, and each process tells its held participants so.
      for (const member of this.#alive.keys()) this.#tell(member, encodeOutcome({ kind: 'takeover' }));
      let replayed = 0;
      let cursor = '0-0';
      do {
        const { next, entries } = await this.#scripts.claim({ token: this.#token, cursor, count: CLAIM_COUNT });
        if (this.#stopped || !(await this.#process(entries))) return;
        replayed += entries.length;
        cursor = next;
      } while (cursor !== '0-0');
      this.#flush();
      if (!this.#stopped) this.#onAcquired({ replayed });
      await this.#readLoop();
    } catch (error) {
      this.#lose();
      // A failed call is this owner's end; a throw of window() is the app's
      // fault, reported as a Queue reports one.
      if (failureOf(error) === null) process.nextTick(() => { throw error; });
    }
  }

  // Stops, writes all that it decided, and hands the lease to a standby.
  async close() {
    this.#stop();
    while (!this.#lost && (this.#committing || !this.#outbox.empty)) {
      this.#flush();
      await this.#flushing;
    }
    await this.#scripts.release({ token: this.#token, leaseMs: this.#leaseMs }).catch(() => {});
  }

  async #readLoop() {
    while (!this.#stopped) {
      let read;
      try {
        read = await this.#scripts.read({
          token: this.#token, count: this.#readCount, after: this.#recover ? this.#lastId : '>',
        });
      } catch (error) {
        if (failureOf(error) === 'lost') throw error;
        this.#recover = true; // the entries of a reply lost on the way are read again
        await sleep(RETRY_MS);
        continue;
      }
      if (this.#stopped) return;
      const { entries, last } = read;
      if (!(await this.#process(entries))) return;
      this.#flush();
      if (this.#recover) {
        this.#recover = entries.length > 0;
        continue;
      }
      // A commit that falls behind holds the reads back, which keeps each commit short.
      while (this.#outbox.size > MAX_OUTBOX && this.#committing && !this.#lost) await this.#flushing;
      const full = entries.length === this.#readCount;
      this.#readCount = full ? Math.min(MAX_READ, this.#readCount * 2)
        : entries.length < this.#readCount / 4 ? Math.max(MIN_READ, this.#readCount / 2) : this.#readCount;
      if (full) continue;
      try {
        await command(this.#control, this.#stream, ['XREAD', 'COUNT', '1', 'BLOCK', String(BLOCK_MS),
          'STREAMS', this.#stream, entries.length > 0 ? this.#lastId : last]);
      } catch {
        if (!this.#stopped) await sleep(RETRY_MS);
      }
    }
  }

  // Carries out the entries in slices, between which the renewals run,
  // however long window() takes; false when the owner stopped meanwhile,
  // the rest of them left pending for the next owner.
  async #process(entries) {
    const sliceMs = this.#leaseMs / RENEWS_PER_LEASE / SLICES_PER_RENEWAL;
    let sliceEnd = performance.now() + sliceMs;
    for (const [entry, fields] of entries) {
      if (performance.now() >= sliceEnd) {
        // A timer, not an immediate: behind a chain of immediates, which
        // the client also writes its commands at, a renewal's reply comes
        // back slices late.
        await new Promise((resolve) => { setTimeout(resolve, 0); });
        if (this.#stopped) return false;
        sliceEnd = performance.now() + sliceMs;
      }
      this.#lastId = entry;
      if (fields === null) continue; // deleted from the stream
      const message = decodeEntry(fields);
      if (message.type === 'join') this.#admit(entry, message);
      else if (message.type === 'goodbye') this.#goodbye(entry, message);
      else if (message.type === 'request') this.#answer(entry, message);
      else this.#drop(entry, message.problem);
    }
    return true;
  }

  // An entry acknowledged and reported, never fatal: any client of the
  // Redis can write one, and it would stay pending for every owner after.
  #drop(entry, problem, cause) {
    this.#outbox.acks.push(entry);
    this.#outbox.counts.strays++;
    this.#onWarning(strayEntry(entry, problem, cause));
  }

  // Why the Queue would refuse a join, or null.
  #refusal(join) {
    const { id, participant } = join;
    let read;
    try {
      read = readParticipant(participant);
    } catch (error) {
      return { problem: `its participant is refused: ${error.message}`, cause: error };
    }
    if (read.id !== id) return { problem: `its participant's id is not ${id}` };
    if (this.#pending.has(id) && !join.move) return { problem: `participant ${id} is already waiting` };
    return null;
  }

  #admit(entry, join) {
    const { id, member, ticket, participant, away } = join;
    let { waitedMs } = join;
    const refusal = this.#refusal(join);
    if (refusal !== null) {
      // What the ids hash holds for this entry, if a join script wrote it.
      this.#outbox.frees.push({ id, held: joinHold(entry, member, ticket) });
      this.#drop(entry, refusal.problem, refusal.cause);
      return;
    }
    // A process removed since, or one that joined before the takeover and was
    // not alive then, is gone: its participant leaves unseen. A process
    // removed can join no more, so one unknown after that is new.
    if (this.#removed.has(member)
      || (!this.#alive.has(member) && compareIds(entry, this.#takenAt) <= 0)) {
      this.#removed.add(member);
      this.#outbox.acks.push(entry);
      this.#outbox.frees.push({ id, held: joinHold(entry, member, ticket) });
      this.#outbox.counts.left++;
      return;
    }
    if (!this.#alive.has(member)) this.#alive.set(member, entryMs(entry));
    const replaced = this.#pending.get(id);
    if (replaced !== undefined) {
      // A move: the one it replaces expires, told to its process, and its wait carries over.
      this.#queue.leave(id);
      this.#settle(replaced, { kind: 'expire', reason: 'moved' }, 'expired');
      waitedMs = Math.max(waitedMs, entryMs(entry) - replaced.joinedAt);
    }
    const admission = new Admission(id, entry, member, ticket, waitedMs);
    this.#admitted.set(participant, admission);
    this.#pending.set(id, admission);
    let ids = this.#byMember.get(member);
    if (ids === undefined) this.#byMember.set(member, ids = new Set());
    ids.add(id);
    this.#queue.join(participant, { waitedMs: Math.max(0, this.#now() - admission.joinedAt), away });
  }

  // A process that closes is removed with its participants, and answered
  // unless it had been removed already.
  #goodbye(entry, { member, number }) {
    this.#outbox.acks.push(entry);
    if (this.#removed.has(member)) return;
    this.#removeMember(member);
    this.#push(member, encodeReply({ number, value: true }));
  }

  // A request, answered to the process that sent it. An accept or decline
  // of a proposal that is no longer the participant's is refused.
  #answer(entry, { kind, id, member, number, proposal }) {
    const admission = this.#pending.get(id);
    const current = proposal === undefined || admission?.proposal === proposal;
    const value = current && this.#carryOut(kind, id, admission);
    if (value && kind === 'pause') admission.pausedBy = entry;
    else this.#outbox.acks.push(entry);
    this.#tell(member, encodeReply({ number, value }));
  }

  // A request on the Queue; whether it did anything.
  #carryOut(kind, id, admission) {
    if (kind === 'accept') {
      if (!this.#queue.accept(id)) return false;
      // Still held: its partner has yet to accept, and its process hears of this one.
      const partner = this.#queue.status(id)?.partner;
      if (partner !== undefined && partner !== null) {
        const other = this.#admitted.get(partner);
        this.#tell(other.member, encodeOutcome({
          kind: 'accepted', id: other.id, ticket: other.ticket, proposal: other.proposal,
        }));
      }
      return true;
    }
    if (kind === 'pause') {
      if (!this.#queue.pause(id)) return false;
      admission.proposal = null;
      return true;
    }
    if (kind === 'resume') {
      if (!this.#queue.resume(id)) return false;
      if (admission.pausedBy !== null) this.#outbox.acks.push(admission.pausedBy);
      admission.pausedBy = null;
      return true;
    }
    const done = kind === 'leave' ? this.#queue.leave(id) : this.#queue.decline(id);
    if (done) this.#settle(admission, { kind: 'left' }, 'left');
    return done;
  }

  #propose(participant, outcome) {
    const admission = this.#admitted.get(participant);
    admission.proposal = outcome.proposal;
    this.#outbox.counts.proposed++;
    this.#tell(admission.member, encodeOutcome({ ...outcome, id: admission.id, ticket: admission.ticket }));
  }

  // A held participant waits again: its process is told which proposal fell through.
  #requeue(admission, reason, info) {
    const { id, ticket, member, proposal } = admission;
    admission.proposal = null;
    this.#tell(member, encodeOutcome({ kind: 'requeue', id, ticket, proposal, reason, info }));
  }

  // Records a participant's final outcome: its entry acked, its id freed and
  // the message to its process, all written by the next commit.
  #settle(admission, outcome, count) {
    const { id, entry, member, ticket, pausedBy } = admission;
    this.#pending.delete(id);
    this.#byMember.get(member)?.delete(id);
    this.#outbox.acks.push(entry);
    if (pausedBy !== null) this.#outbox.acks.push(pausedBy);
    this.#outbox.frees.push({ id, held: joinHold(entry, member, ticket) });
    this.#outbox.counts[count]++;
    this.#tell(member, encodeOutcome({ ...outcome, id, ticket }));
  }

  // An outcome or reply for a process, unless it has been removed.
  #tell(member, text) {
    if (!this.#removed.has(member)) this.#push(member, text);
  }

  // A message into the outbox, with a flush after this turn of the event loop.
  #push(member, text) {
    this.#outbox.push(member, text);
    if (!this.#flushQueued) {
      this.#flushQueued = true;
      setImmediate(() => {
        this.#flushQueued = false;
        this.#flush();
      });
    }
  }

  // Writes the outbox in one commit at a time, each tried again with its
  // number until it is applied or the lease is lost.
  #flush() {
    if (this.#committing || this.#lost || this.#outbox.empty) return;
    this.#committing = true;
    this.#flushing = this.#commit().finally(() => {
      this.#committing = false;
      if (!this.#outbox.empty) this.#flush();
    });
  }

  async #commit() {
    const { acks, frees, outcomes, counts, snapshot } = this.#outbox;
    this.#outbox = new Outbox();
    const now = performance.now();
    let trim = '';
    if (now - this.#trimmedAt >= TRIM_EVERY_MS) {
      this.#trimmedAt = now;
      const oldest = this.#pending.values().next();
      trim = oldest.done ? this.#lastId : oldest.value.entry;
    }
    const batches = new Map();
    for (const [member, texts] of outcomes) batches.set(member, encodeBatch(texts));
    const seq = ++this.#commits;
    while (!this.#lost) {
      try {
        await this.#scripts.commit({
          token: this.#token, seq, snapshot, trim, acks, frees, outcomes: batches, counts,
        });
        return;
      } catch (error) {
        if (failureOf(error) === 'lost') {
          this.#lose();
          return;
        }
        await sleep(RETRY_MS);
      }
    }
  }

  // The figures that stats() reads from the owner's memory, written by the
  // next commit when they changed, so that they are never older than
  // SNAPSHOT_EVERY_MS, busy or quiet.
  #takeSnapshot() {
    const { waiting, held, longestWaitMs, waitMs, gap } = this.#queue.stats();
    const oldest = waiting > 0 ? Math.round(this.#now() - longestWaitMs) : null;
    const snapshot = JSON.stringify({ oldest, held, waitMs, gap });
    if (snapshot === this.#snapshot) return;
    this.#snapshot = snapshot;
    this.#outbox.snapshot = snapshot;
    this.#flush();
  }

  async #renew() {
    if (performance.now() > this.#validUntil) {
      this.#lose();
      return;
    }
    const sentAt = performance.now();
    try {
      const time = await this.#scripts.renew({ token: this.#token, leaseMs: this.#leaseMs });
      if (this.#stopped) return;
      if (time === null) {
        this.#lose();
        return;
      }
      this.#validUntil = sentAt + this.#leaseMs;
    } catch {
      // the next renewal tries again, until the lease would have run out
    }
  }

  // Removes the processes whose heartbeats stopped leaveAfterMs ago, with
  // their participants, and looks again when the next one would be due.
  async #reap(first = false) {
    let reply;
    try {
      reply = await this.#scripts.reap({
        token: this.#token, leaveAfterMs: this.#leaveAfterMs, graceMs: this.#leaveAfterMs / 2,
      });
    } catch (error) {
      if (first) throw error;
      if (failureOf(error) === 'lost') this.#lose();
      return;
    }
    if (this.#stopped) return;
    const { now, gone, alive, last } = reply;
    if (first) this.#takenAt = last;
    for (const member of gone) {
      this.#removeMember(member);
      this.#outbox.drop(member);
    }
    if (gone.length > 0) {
      // Deleted after the commits already sent; tried again at the next look if this fails.
      this.#scripts.remove({ token: this.#token, members: gone, ttlMs: 2 * this.#leaveAfterMs })
        .catch((error) => { if (failureOf(error) === 'lost') this.#lose(); });
    }
    const stale = new Set(gone);
    let due = Infinity;
    for (const [member, beat] of alive) {
      if (stale.has(member)) continue;
      this.#alive.set(member, beat);
      due = Math.min(due, beat + this.#leaveAfterMs - now);
    }
    clearTimeout(this.#due);
    if (due < this.#beatMs) {
      this.#due = setTimeout(() => this.#reap(), Math.max(0, due));
    }
  }

  // A process gone: its participants leave, and its entries after this are
  // dropped. #tell sends it nothing more.
  #removeMember(member) {
    this.#removed.add(member);
    this.#alive.delete(member);
    for (const id of this.#byMember.get(member) ?? []) {
      const admission = this.#pending.get(id);
      if (this.#queue.leave(id)) this.#settle(admission, { kind: 'left' }, 'left');
    }
    this.#byMember.delete(member);
  }

  #stop() {
    this.#stopped = true;
    for (const timer of this.#timers) clearInterval(timer);
    clearTimeout(this.#due);
    this.#queue.close();
  }

  #lose() {
    if (this.#lost) return;
    this.#lost = true;
    this.#stop();
    this.#onLost();
  }
}

function reversed({ waitedMs: [mine, theirs], gap }) {
  return { waitedMs: [theirs, mine], gap };
}

function peer({ id, score, tags, data }) {
  return { id, score, tags: tags ?? [], data };
}

module.exports = { Owner };
