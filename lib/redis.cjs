'use strict';

// One matchmaking queue shared by the processes of an app through Redis.
//
// Every process makes a RedisQueue of the same name. Joins and requests
// (leave, accept, decline) go into one stream. One process at a time owns the
// queue, by a lease with a random token, and decides every outcome
// (redis-owner.cjs). Outcomes go to a stream per process, read by the process
// that joined the participant; a ticket per join makes their delivery
// exactly-once. This file is every process's part: its calls, the delivery
// of its outcomes, its heartbeat and goodbye, and the competition for the
// lease.

const { EventEmitter } = require('node:events');
const { randomBytes } = require('node:crypto');
const { performance } = require('node:perf_hooks');
const { Owner } = require('./redis-owner.cjs');
const { Recorder } = require('./recorder.cjs');
const { RETRY_MS, BLOCK_MS, Scripts, command, failureOf, sleep } = require('./redis-scripts.cjs');
const {
  TRIM_EVERY_MS, compareIds, decodeBatch, encodeGoodbye, encodeJoin, encodeRequest, keysOf,
} = require('./redis-protocol.cjs');
const {
  alreadyWaiting, describe, heartbeatFailed, invalidType, invalidValue, processRemoved, queueClosed,
} = require('./errors.cjs');
const {
  checkOptions, readFunction, readId, readJoinOptions, readParticipant, readPositive, readQueueOptions, readWindow,
} = require('./validate.cjs');

const LEASE_MS = 2000;
const LEAVE_AFTER_MS = 15000;
const TRIES_PER_LEASE = 10;         // a standby's tries to acquire within one lease
const BEATS_PER_LEAVE = 5;          // heartbeats within leaveAfterMs
const MAX_BEAT_MS = 1000;
// Each process's latest tickets that Redis keeps, so that a join sent again
// (its answer lost) is known as one even after its outcome.
const KEPT_TICKETS = 100000;
const MAX_JOIN_BATCH = 512;         // joins written per script
const DELIVER_COUNT = 1000;         // outcomes read per call
const OPTIONS = new Set([
  'client', 'name', 'window', 'maxWaitMs', 'acceptMs', 'awayMs', 'mutual', 'sweepIntervalMs', 'leaseMs', 'leaveAfterMs',
  'owner', 'record',
]);

const jsonable = (value) => (typeof value === 'bigint' ? String(value) : value);
const newMember = () => randomBytes(12).toString('base64url');

// A join of this process, from join() until its outcome.
class Join {
  constructor(participant, id, ticket, text, { waitedMs, away, move }) {
    this.participant = participant;
    this.id = id;
    this.ticket = ticket;
    this.text = text;                  // the participant as JSON
    this.joinedAt = performance.now() - waitedMs;
    this.brought = waitedMs > 0;       // its wait goes with its write
    this.member = null;                // the process it was written as
    this.written = false;
    this.away = away;                  // paused, as far as this process was told
    // The hold its write takes over: '*' any (a move), or when it joins
    // again ' member ticket' of its earlier write.
    this.replaces = move ? '*' : '';
    this.resolve = null;               // join()'s, while it waits for its first write
    this.reject = null;
  }
}

class RedisQueue extends EventEmitter {
  #client;
  #name;
  #keys;
  #scripts;
  #window;
  #queueOptions;
  #leaseMs;
  #leaveAfterMs;
  #beatMs;                // between heartbeats, and between the owner's looks at them
  #canOwn;
  #member = newMember();  // this process, as the others know it
  #tickets = 0;
  #joins = [];            // Joins not yet written
  #requests = 0;
  #mine = new Map();      // ticket -> each Join waiting for its outcome
  #byId = new Map();      // canonical id -> the Join of #mine under it
  #proposals = new Map(); // canonical id of one of #mine held -> { ticket, proposal, peer, accepted, partnerAccepted }
  #replies = new Map();   // request number -> { resolve, reject, kind, id, member it was written as }
  #registered = Promise.resolve(); // this member's registration, after a removal
  #registering = false;
  #reader = null;         // the connection that waits for this process's outcomes
  #control = null;        // the connection that waits for the lease or for new entries
  #delivered = '0-0';
  #delivering = true;
  #onDelivered = null;    // called after each batch of outcomes, while close() waits for one
  #trimmedAt = 0;
  #beat = null;
  #beatFailing = false;
  #owner = null;          // this process's Owner, while it holds the lease
  #recorder = null;
  #closed = false;
  #started;

  constructor(options) {
    super();
    checkOptions(options, OPTIONS, 'RedisQueue');
    const { client, name, window, maxWaitMs, acceptMs, awayMs, mutual, sweepIntervalMs, owner = true } = options;
    if (!isRedisClient(client)) {
      throw invalidType('options.client must be a client of the redis package, from createClient() or '
        + `createCluster(); got ${describe(client)}`);
    }
    if (typeof name !== 'string' || name === '') {
      throw invalidType(`options.name must be a non-empty string; got ${describe(name)}`);
    }
    // The name is the keys' hash tag, which a brace would cut short: on a
    // cluster the keys would fall in different slots.
    if (/[{}]/.test(name)) throw invalidValue(`options.name must not hold { or }: ${describe(name)}`);
    if (typeof owner !== 'boolean') throw invalidType(`options.owner must be a boolean; got ${describe(owner)}`);
    this.#leaseMs = readPositive(options.leaseMs, 'options.leaseMs', LEASE_MS);
    this.#leaveAfterMs = readPositive(options.leaveAfterMs, 'options.leaveAfterMs', LEAVE_AFTER_MS);
    this.#beatMs = Math.min(MAX_BEAT_MS, this.#leaveAfterMs / BEATS_PER_LEAVE);
    this.#window = readFunction(window, 'options.window');
    this.#queueOptions = { window, maxWaitMs, acceptMs, awayMs, mutual, sweepIntervalMs };
    readQueueOptions(this.#queueOptions);
    // Each owner's queue writes to it, with a header of its own.
    if (options.record !== undefined) {
      this.#recorder = new Recorder(options.record);
      this.#queueOptions.record = this.#recorder;
    }
    this.#client = client;
    this.#canOwn = owner;
    this.#name = name;
    this.#keys = keysOf(name);
    this.#scripts = new Scripts(client, this.#keys);
    this.#started = this.#start();
    this.#started.catch(() => {}); // the calls report it
  }

  // Adds a participant; resolves once its join is in Redis. Its outcome comes
  // as an event to this object. It is checked here as a Queue would check
  // it, window() included. Options as a Queue's join takes them.
  async join(participant, options) {
    const { id } = readParticipant(participant);
    const joinOptions = readJoinOptions(options);
    if (!joinOptions.away) readWindow(this.#window(joinOptions.waitedMs, participant));
    let text;
    try {
      text = JSON.stringify({
        id: jsonable(participant.id),
        score: jsonable(participant.score),
        tags: participant.tags,
        blockedTags: participant.blockedTags,
        data: participant.data,
      });
    } catch (error) {
      throw invalidValue(`participant.data must be JSON: ${error.message}`);
    }
    await this.#started;
    if (this.#closed) throw queueClosed();
    // Known before the join is written, since its outcome may come first.
    const join = new Join(participant, id, String(++this.#tickets), text, joinOptions);
    this.#mine.set(join.ticket, join);
    this.#byId.set(id, join);
    const written = new Promise((resolve, reject) => {
      join.resolve = resolve;
      join.reject = reject;
    });
    this.#queueJoin(join);
    try {
      await written;
    } catch (error) {
      this.#forget(join);
      throw error;
    }
  }

  // Each resolves true when the owner did it to a participant waiting (or
  // held), false when there was none.
  leave(id) {
    return this.#request('leave', id);
  }

  accept(id) {
    return this.#request('accept', id);
  }

  decline(id) {
    return this.#request('decline', id);
  }

  // As a Queue's: resolve true when the owner did it.
  pause(id) {
    return this.#request('pause', id);
  }

  resume(id) {
    return this.#request('resume', id);
  }

  // Where a participant this process joined stands, as this process was
  // told: undefined for one it did not join, or that has had its outcome.
  status(id) {
    const join = this.#byId.get(readId(id, 'id'));
    if (join === undefined) return undefined;
    const waitedMs = performance.now() - join.joinedAt;
    const held = this.#proposals.get(join.id);
    if (held === undefined) {
      return { state: join.away ? 'away' : 'waiting', waitedMs, partner: null, accepted: false, partnerAccepted: false };
    }
    const { peer, accepted, partnerAccepted } = held;
    return { state: 'held', waitedMs, partner: peer, accepted, partnerAccepted };
  }

  // The queue's counts, from any process. Those of the owner's memory (held,
  // the longest wait, the latest waits and gaps) are as the owner last wrote
  // them, at most a fraction of a second ago.
  async stats() {
    await this.#started;
    const { now, counts, known, snapshot, processes } = await this.#scripts.stats();
    const none = { count: 0, p50: 0, p90: 0, p99: 0 };
    const { oldest = null, held = 0, waitMs = none, gap = none } = snapshot === '' ? {} : JSON.parse(snapshot);
    const waiting = Math.max(0, known - held);
    return {
      waiting,
      held: Math.min(held, known),
      longestWaitMs: waiting > 0 && oldest !== null ? Math.max(0, now - oldest) : 0,
      joined: 0,
      paired: 0,
      expired: 0,
      left: 0,
      proposed: 0,
      strays: 0,
      ...counts,
      waitMs,
      gap,
      processes,
      recordDropped: this.#recorder === null ? 0 : this.#recorder.dropped,
    };
  }

  // Stops this process's part. Its participants leave, once it has been told
  // of every outcome decided before. An owner then writes what it has decided
  // and hands the lease to a standby.
  async close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#writeJoins(); // ahead of the goodbye
    const started = await this.#started.then(() => true, () => false);
    clearInterval(this.#beat);
    if (started) await this.#goodbye();
    const owner = this.#owner;
    if (owner !== null) {
      this.#owner = null;
      await owner.close();
    }
    this.#recorder?.flush(true);
    for (const { reject } of this.#replies.values()) reject(queueClosed());
    this.#replies.clear();
    this.#delivering = false;
    this.#reader?.destroy();
    this.#control?.destroy();
  }

  #queueJoin(join) {
    this.#joins.push(join);
    if (this.#joins.length === 1) setImmediate(() => this.#writeJoins());
  }

  // Writes the joins made since the last call, MAX_JOIN_BATCH per script.
  #writeJoins() {
    const all = this.#joins;
    this.#joins = [];
    for (let from = 0; from < all.length; from += MAX_JOIN_BATCH) {
      this.#writeJoinBatch(all.slice(from, from + MAX_JOIN_BATCH));
    }
  }

  // A join carries the wait it brought and whether it is away; a join again,
  // its wait so far, and it takes over its earlier write.
  async #writeJoinBatch(joins) {
    let results;
    let writtenAs;
    try {
      results = await this.#asMember((member) => {
        writtenAs = member;
        const now = performance.now();
        const entries = joins.map(({ id, ticket, text, replaces, joinedAt, brought, away }) => ({
          id,
          ticket,
          replaces,
          text: encodeJoin({
            id, member, ticket, participant: text, waitedMs: brought || replaces !== '' ? now - joinedAt : 0, away,
            move: replaces !== '',
          }),
        }));
        return this.#scripts.join({ member, keptTickets: KEPT_TICKETS, joins: entries });
      });
    } catch (error) {
      for (const join of joins) this.#refused(join, error);
      return;
    }
    joins.forEach((join, i) => {
      if (results[i] === 'W') {
        this.#refused(join, alreadyWaiting(join.id));
        return;
      }
      join.member = writtenAs;
      join.written = true;
      join.replaces = '';
      join.resolve?.();
      join.resolve = null;
      join.reject = null;
    });
  }

  // A join that was not written: join() rejects, or, for a join again
  // after this process was removed, its participant expires.
  #refused(join, error) {
    if (join.reject !== null) {
      join.reject(error);
      return;
    }
    this.#forget(join);
    this.emit('expire', join.participant, 'removed');
  }

  // Runs a script as this process, and again while Redis cannot be reached
  // (a join is written again with its ticket, which makes it count once),
  // for at most leaveAfterMs; a Redis that refuses it is reported at once. Once this process is found removed, a join is
  // written as the new process; a request rejects with ERR_PROCESS_REMOVED.
  async #asMember(call, again = true) {
    const deadline = performance.now() + this.#leaveAfterMs;
    for (;;) {
      await this.#registered;
      const member = this.#member;
      try {
        return await call(member);
      } catch (error) {
        const failure = failureOf(error);
        if (failure === 'gone') {
          if (this.#closed) throw queueClosed();
          await this.#removed(member);
          if (!again) throw processRemoved();
        } else if (failure === 'lost' || failure === 'refused' || this.#closed || performance.now() > deadline) {
          throw error;
        } else {
          await sleep(RETRY_MS);
        }
      }
    }
  }

  async #request(kind, id) {
    const canonical = readId(id, 'id');
    await this.#started;
    if (this.#closed) throw queueClosed();
    const number = String(++this.#requests);
    const waiter = { resolve: null, reject: null, kind, id: canonical, member: null };
    const reply = new Promise((resolve, reject) => {
      waiter.resolve = resolve;
      waiter.reject = reject;
    });
    reply.catch(() => {}); // a removal may reject it before the caller awaits it
    this.#replies.set(number, waiter);
    let written;
    try {
      // An accept or decline is of the proposal this process last saw, if
      // any; a leave, pause or resume is of the participant, held or not.
      const proposal = kind === 'accept' || kind === 'decline' ? this.#proposals.get(canonical)?.proposal : undefined;
      written = await this.#asMember((member) => {
        waiter.member = member;
        return this.#scripts.request({
          member, id: canonical, text: encodeRequest({ kind, id: canonical, member, number, proposal }),
        });
      }, false);
    } catch (error) {
      this.#replies.delete(number);
      throw error;
    }
    if (written === 0) {
      this.#replies.delete(number);
      return false;
    }
    return reply;
  }

  // Has the owner remove this process's participants, behind every entry it
  // wrote before, and waits until every outcome decided before that has been
  // delivered: until the owner answers, or, once no owner holds the lease,
  // until the outcomes written are read (a new owner drops the participants
  // unseen). If Redis cannot be reached or nothing ends it within
  // leaveAfterMs, they leave as those of a process that died.
  async #goodbye() {
    const member = this.#member;
    const number = String(++this.#requests);
    const answered = new Promise((resolve) => this.#replies.set(number, { resolve, reject: resolve }));
    const deadline = performance.now() + this.#leaveAfterMs;
    try {
      await this.#scripts.bye({ member, text: encodeGoodbye({ member, number }), ttlMs: 2 * this.#leaveAfterMs });
      for (;;) {
        const { owned, last } = await this.#scripts.owned({ member });
        if (!owned) {
          const read = new Promise((resolve) => {
            this.#onDelivered = () => { if (compareIds(this.#delivered, last) >= 0) resolve(true); };
            this.#onDelivered();
          });
          await within(read, deadline - performance.now());
          break;
        }
        if (await within(answered, Math.min(this.#leaseMs / TRIES_PER_LEASE, deadline - performance.now()))) break;
        if (performance.now() >= deadline) break;
      }
    } catch {
      // they leave as those of a process that died
    }
    this.#onDelivered = null;
    this.#replies.delete(number);
    const outcomes = this.#keys.outcomes(member);
    await command(this.#client, outcomes, ['DEL', outcomes, this.#keys.tickets(member)]).catch(() => {});
  }

  async #start() {
    this.#checkEviction();
    await this.#scripts.beat({ member: this.#member, register: true });
    this.#reader = await this.#connection();
    this.#control = this.#canOwn ? await this.#connection() : null;
    this.#beat = setInterval(() => this.#heartbeat(), this.#beatMs);
    this.#deliver();
    if (this.#canOwn) this.#compete();
  }

  // A Redis that evicts keys under memory pressure would drop participants,
  // outcomes and the lease at random. Where CONFIG is disabled, nothing is said.
  async #checkEviction() {
    let reply;
    try {
      reply = await command(this.#client, this.#keys.lease, ['CONFIG', 'GET', 'maxmemory-policy']);
    } catch {
      return;
    }
    const policy = Array.isArray(reply) ? reply[1] : reply?.['maxmemory-policy'];
    if (typeof policy !== 'string' || policy === 'noeviction') return;
    process.emitWarning(`Redis's maxmemory-policy is ${policy}, under which it may delete the keys of queue `
      + `${this.#name}; RedisQueue needs noeviction`, { code: 'PAIRLOT_REDIS_EVICTION' });
  }

  async #connection() {
    const connection = this.#client.duplicate();
    connection.on('error', () => {}); // it reconnects by itself; a call that failed is tried again
    await connection.connect();
    return connection;
  }

  // A beat that fails is tried again at the next; the first of a run of
  // them is reported, since the owner cannot tell this process from a dead one.
  async #heartbeat() {
    const member = this.#member;
    let alive;
    try {
      alive = await this.#scripts.beat({ member, register: false });
    } catch (error) {
      if (!this.#beatFailing && !this.#closed) this.emit('warning', heartbeatFailed(error));
      this.#beatFailing = true;
      return;
    }
    this.#beatFailing = false;
    if (alive === 0) await this.#removed(member);
  }

  // The process `gone` was removed with its participants: it missed its
  // heartbeats for leaveAfterMs, or Redis lost the queue's data. It goes on
  // as a new process, once, however many calls find it removed.
  #removed(gone) {
    if (gone === this.#member && !this.#registering && !this.#closed) {
      const from = this.#delivered;
      this.#member = newMember();
      this.#delivered = '0-0';
      this.#proposals.clear();
      this.#registering = true;
      this.#registered = this.#register(gone, from).finally(() => { this.#registering = false; });
    }
    return this.#registered;
  }

  // Registers the new process, takes in what was decided for the old one
  // (its outcome stream outlives it a while), rejects the old one's requests
  // still unanswered, and joins again, with their waits, its participants
  // that had no outcome.
  async #register(gone, from) {
    const member = this.#member;
    await this.#untilDone(() => this.#scripts.beat({ member, register: true }));
    await this.#untilDone(() => this.#readOutcomes(gone, from));
    const error = processRemoved();
    for (const [number, waiter] of this.#replies) {
      if (waiter.member !== gone) continue;
      this.#replies.delete(number);
      waiter.reject(error);
    }
    for (const join of this.#mine.values()) {
      if (!join.written || join.member !== gone) continue;
      join.written = false;
      join.replaces = ` ${gone} ${join.ticket}`;
      this.#queueJoin(join);
    }
  }

  // Runs a call until it succeeds, or this queue closes.
  async #untilDone(call) {
    while (!this.#closed) {
      try {
        return await call();
      } catch {
        await sleep(RETRY_MS);
      }
    }
    return undefined;
  }

  // Takes in the outcomes of a process's stream after `from`, to its end.
  async #readOutcomes(member, from) {
    const key = this.#keys.outcomes(member);
    for (let after = from; ;) {
      const reply = await command(this.#client, key, ['XREAD', 'COUNT', String(DELIVER_COUNT), 'STREAMS', key, after]);
      if (reply === null) return;
      after = this.#receiveEntries(reply);
    }
  }

  // Reads this process's outcomes and emits each once.
  async #deliver() {
    while (this.#delivering) {
      const member = this.#member;
      const outcomes = this.#keys.outcomes(member);
      let reply;
      try {
        reply = await command(this.#reader, outcomes, ['XREAD', 'COUNT', String(DELIVER_COUNT),
          'BLOCK', String(BLOCK_MS), 'STREAMS', outcomes, this.#delivered]);
      } catch {
        if (this.#delivering) await sleep(RETRY_MS);
        continue;
      }
      if (reply === null || member !== this.#member) continue;
      this.#delivered = this.#receiveEntries(reply);
      this.#onDelivered?.();
      if (performance.now() - this.#trimmedAt >= TRIM_EVERY_MS) {
        this.#trimmedAt = performance.now();
        command(this.#client, outcomes, ['XTRIM', outcomes, 'MINID', '~', this.#delivered]).catch(() => {});
      }
    }
  }

  // A new owner forgot the proposals: those held wait again, and will be
  // proposed anew.
  #heldNoMore() {
    const held = [...this.#proposals.values()];
    this.#proposals.clear();
    for (const { ticket } of held) {
      const join = this.#mine.get(ticket);
      if (join !== undefined) this.emit('requeue', join.participant, 'takeover', { waitedMs: performance.now() - join.joinedAt });
    }
  }

  // Takes in the messages of an XREAD's reply; the last entry's id.
  #receiveEntries(reply) {
    const entries = Array.isArray(reply) ? reply[0][1] : Object.values(reply)[0];
    for (const [, fields] of entries) {
      for (const message of decodeBatch(fields[1])) this.#receive(message);
    }
    return entries.at(-1)[0];
  }

  #forget(join) {
    this.#mine.delete(join.ticket);
    if (this.#byId.get(join.id) === join) this.#byId.delete(join.id);
  }

  #receive(message) {
    if (message.kind === 'reply') {
      const waiter = this.#replies.get(message.number);
      this.#replies.delete(message.number);
      if (waiter === undefined) return;
      if (message.value === true) this.#done(waiter);
      waiter.resolve(message.value);
      return;
    }
    if (message.kind === 'takeover') {
      this.#heldNoMore();
      return;
    }
    const { kind, id, ticket, proposal } = message;
    const mine = this.#mine.get(ticket)?.participant;
    if (mine === undefined) return; // delivered before
    const held = this.#proposals.get(id);
    if (kind === 'propose') {
      if (held?.ticket === ticket && held.proposal === proposal) return; // delivered before
      this.#proposals.set(id, { ticket, proposal, peer: message.peer, accepted: false, partnerAccepted: false });
      this.emit('propose', mine, message.peer, message.info);
      return;
    }
    if (kind === 'requeue') {
      if (held?.ticket !== ticket || held.proposal !== proposal) return; // delivered before
      this.#proposals.delete(id);
      this.emit('requeue', mine, message.reason, message.info);
      return;
    }
    if (kind === 'accepted') {
      if (held?.ticket === ticket && held.proposal === proposal) held.partnerAccepted = true;
      return;
    }
    this.#forget(this.#mine.get(ticket));
    if (held?.ticket === ticket) this.#proposals.delete(id);
    if (kind === 'pair') this.emit('pair', mine, message.peer, message.info);
    else if (kind === 'expire') this.emit('expire', mine, message.reason);
  }

  // What a request the owner carried out changes in what this process knows
  // of its participant.
  #done({ kind, id }) {
    const join = this.#byId.get(id);
    if (kind === 'accept') {
      const held = this.#proposals.get(id);
      if (held !== undefined) held.accepted = true;
    } else if (kind === 'pause' && join !== undefined) {
      join.away = true;
      this.#proposals.delete(id);
    } else if (kind === 'resume' && join !== undefined) {
      join.away = false;
    }
  }

  // Competes for the lease until it has it: a try, then a wait for a handoff
  // or for the next try.
  async #compete() {
    while (!this.#closed && this.#owner === null) {
      const token = randomBytes(16).toString('base64url');
      const sentAt = performance.now();
      try {
        const time = await this.#scripts.acquire({ token, leaseMs: this.#leaseMs });
        if (time !== null && !this.#closed) {
          this.#own({ token, sentAt, time });
          return;
        }
        if (time !== null) {
          await this.#scripts.release({ token, leaseMs: this.#leaseMs });
          return;
        }
        const handoff = this.#keys.handoff;
        await command(this.#control, handoff, ['BLPOP', handoff, String(this.#leaseMs / TRIES_PER_LEASE / 1000)]);
      } catch {
        if (!this.#closed) await sleep(RETRY_MS);
      }
    }
  }

  #own(lease) {
    const owner = new Owner({
      scripts: this.#scripts,
      control: this.#control,
      keys: this.#keys,
      lease,
      queueOptions: this.#queueOptions,
      leaseMs: this.#leaseMs,
      leaveAfterMs: this.#leaveAfterMs,
      beatMs: this.#beatMs,
      onAcquired: (info) => this.emit('acquired', info),
      onWarning: (error) => this.emit('warning', error),
      onLost: () => {
        if (this.#owner === owner) this.#owner = null;
        this.emit('lost');
        if (!this.#closed) this.#compete();
      },
    });
    this.#owner = owner;
    owner.run();
  }
}

// A client of the redis package, single or cluster. Other clients with a
// sendCommand of their own (ioredis's takes a Command object) fail at the
// first call, so they are told apart by the redis package's isOpen.
function isRedisClient(client) {
  return client !== null && typeof client === 'object' && typeof client.sendCommand === 'function'
    && typeof client.duplicate === 'function' && typeof client.isOpen === 'boolean';
}

// Resolves true when promise resolves within ms, false after ms.
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, Math.max(0, ms), false); });
  return Promise.race([promise.then(() => true), late]).finally(() => clearTimeout(timer));
}

module.exports = { RedisQueue };
