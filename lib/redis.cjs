'use strict';

// One matchmaking queue shared by the processes of an app through Redis.
//
// Every process makes a RedisQueue of the same name. Joins and requests
// (leave, accept, decline) go into one stream. One process at a time owns the
// queue, by a lease with a random token: it reads the stream through a
// consumer group, feeds a Queue, and writes each outcome, the acks of its
// entries and the freeing of its ids in one script. Every script of the owner
// checks the token first, so an owner paused or cut off past its lease changes
// nothing. Entries stay pending until their outcome is written, so a new owner
// claims them and replays them in stream order, each wait taken from its
// entry's time. Outcomes go to a stream per process, read by the process that
// joined the participant; a ticket per join makes their delivery exactly-once.

const { EventEmitter } = require('node:events');
const { randomBytes } = require('node:crypto');
const { performance } = require('node:perf_hooks');
const { Queue, checks } = require('./queue.cjs');
const { SCRIPTS } = require('./redis-scripts.cjs');

const { checkOptions, describe, invalidType, invalidValue, outOfRange, readDuration, readFunction } = checks;

const LEASE_MS = 2000;
const LEAVE_AFTER_MS = 15000;
const RENEWS_PER_LEASE = 3;         // renewals within one lease
const TRIES_PER_LEASE = 10;         // a standby's tries to acquire within one lease
const BEATS_PER_LEAVE = 5;          // heartbeats within leaveAfterMs
const MAX_BEAT_MS = 1000;
const MIN_READ = 16;                // bounds of the adaptive batch of the owner's reads
const MAX_READ = 4096;
const MAX_OUTBOX = 8192;            // outcomes waiting for a commit, past which the owner reads no more
const CLAIM_COUNT = 5000;           // entries taken over per script at a takeover
// Each process's latest tickets that Redis keeps, so that a join sent again
// (its answer lost) is known as one even after its outcome.
const KEPT_TICKETS = 100000;
const MAX_JOIN_BATCH = 512;         // joins written per script
const DELIVER_COUNT = 1000;         // outcomes read per call by each process
const BLOCK_MS = 1000;              // the longest a blocking read waits before it looks again
const RETRY_MS = 50;                // the pause before a call that failed is sent again
const TRIM_EVERY_MS = 1000;
const SNAPSHOT_EVERY_MS = 250;
const OPTIONS = new Set([
  'client', 'name', 'window', 'maxWaitMs', 'acceptMs', 'mutual', 'sweepIntervalMs', 'leaseMs', 'leaveAfterMs', 'owner',
]);

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const redisMs = ([seconds, micros]) => Number(seconds) * 1000 + Math.floor(Number(micros) / 1000);
const entryMs = (entry) => Number(entry.slice(0, entry.indexOf('-')));
const jsonable = (value) => (typeof value === 'bigint' ? String(value) : value);
const fromRedis = new WeakSet(); // errors of calls to Redis, as against those of the app's window()
const isLost = (error) => String(error?.message).includes('PAIRLOT_LOST');

function markRedis(error) {
  if (error !== null && typeof error === 'object') fromRedis.add(error);
  return error;
}

function closedError() {
  return Object.assign(new Error('the queue is closed'), { code: 'ERR_QUEUE_CLOSED' });
}

function readPositive(value, field, fallback) {
  const ms = readDuration(value, field, fallback);
  if (ms === 0 || !Number.isFinite(ms)) throw outOfRange(`${field} must be a positive, finite number of milliseconds`);
  return ms;
}

class RedisQueue extends EventEmitter {
  #client;
  #keys;
  #queueOptions;
  #leaseMs;
  #leaveAfterMs;
  #beatMs;                // between heartbeats, and between the owner's looks at them
  #canOwn;
  #probe;                 // an empty Queue that checks each participant as a Queue would
  #member;                // this process, as the others know it
  #tickets = 0;
  #joins = [];            // joins not yet sent: { id, ticket, participant, message, member, resolve, reject }
  #requests = 0;
  #mine = new Map();      // ticket of each join waiting for its outcome -> its participant
  #proposals = new Map(); // canonical id of one of #mine held -> { ticket, proposal }
  #replies = new Map();   // request number -> { resolve, reject }
  #reader = null;         // the connection that waits for this process's outcomes
  #control = null;        // the connection that waits for the lease or for new entries
  #delivered = '0-0';
  #delivering = true;
  #onDelivered = null;    // called after each batch of outcomes, while close() waits for one
  #trimmedAt = 0;
  #beat = null;
  #owner = null;          // the state of this process's ownership, while it lasts
  #closed = false;
  #started;

  constructor(options) {
    super();
    checkOptions(options, OPTIONS, 'RedisQueue');
    const { client, name, window, maxWaitMs, acceptMs, mutual, sweepIntervalMs, owner = true } = options;
    if (client === null || typeof client !== 'object' || typeof client.sendCommand !== 'function'
      || typeof client.duplicate !== 'function') {
      throw invalidType(`options.client must be a client of the redis package; got ${describe(client)}`);
    }
    if (typeof name !== 'string' || name === '') {
      throw invalidType(`options.name must be a non-empty string; got ${describe(name)}`);
    }
    if (typeof owner !== 'boolean') throw invalidType(`options.owner must be a boolean; got ${describe(owner)}`);
    this.#leaseMs = readPositive(options.leaseMs, 'options.leaseMs', LEASE_MS);
    this.#leaveAfterMs = readPositive(options.leaveAfterMs, 'options.leaveAfterMs', LEAVE_AFTER_MS);
    this.#beatMs = Math.min(MAX_BEAT_MS, this.#leaveAfterMs / BEATS_PER_LEAVE);
    readFunction(window, 'options.window');
    this.#queueOptions = { window, maxWaitMs, acceptMs, mutual, sweepIntervalMs };
    this.#probe = new Queue({ ...this.#queueOptions, sweepIntervalMs: 0 });
    this.#client = client;
    this.#canOwn = owner;
    const prefix = `pairlot:{${name}}:`;
    this.#keys = {
      prefix,
      lease: `${prefix}lease`,
      handoff: `${prefix}handoff`,
      stream: `${prefix}stream`,
      ids: `${prefix}ids`,
      counts: `${prefix}counts`,
      snapshot: `${prefix}snapshot`,
      stamp: `${prefix}stamp`,
      alive: `${prefix}alive`,
      out: `${prefix}out:`,
      tickets: `${prefix}tickets:`,
    };
    this.#member = randomBytes(12).toString('base64url');
    this.#started = this.#start();
    this.#started.catch(() => {}); // the calls report it
  }

  // Adds a participant; resolves once its join is in Redis. Its outcome comes
  // as an event to this object.
  async join(participant) {
    this.#probe.join(participant);
    this.#probe.leave(participant.id);
    const id = Queue.canonicalId(participant.id);
    let message;
    try {
      message = JSON.stringify({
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
    if (this.#closed) throw closedError();
    // Known before the join is sent, since its outcome may come first.
    const ticket = String(++this.#tickets);
    this.#mine.set(ticket, participant);
    const written = new Promise((resolve, reject) => {
      this.#joins.push({ id, ticket, participant, message, member: this.#member, resolve, reject });
    });
    if (this.#joins.length === 1) setImmediate(() => this.#sendJoins());
    try {
      await written;
    } catch (error) {
      this.#mine.delete(ticket);
      throw error;
    }
  }

  // Writes the joins made since the last call, MAX_JOIN_BATCH per script.
  #sendJoins() {
    const all = this.#joins;
    this.#joins = [];
    for (let from = 0; from < all.length; from += MAX_JOIN_BATCH) {
      this.#sendBatch(all.slice(from, from + MAX_JOIN_BATCH));
    }
  }

  async #sendBatch(joins) {
    let results;
    try {
      results = await this.#asMember((member) => {
        const args = [member, KEPT_TICKETS];
        for (const join of joins) {
          const { id, ticket, participant, message } = join;
          if (member !== join.member) this.#mine.set(ticket, participant); // this process was removed meanwhile
          args.push(id, ticket, `{"i":${JSON.stringify(id)},"m":"${member}","t":"${ticket}","p":${message}}`);
        }
        return this.#run('join',
          [this.#keys.alive, this.#keys.ids, this.#keys.stream, this.#keys.counts, this.#keys.tickets + member], args);
      });
    } catch (error) {
      for (const join of joins) join.reject(error);
      return;
    }
    joins.forEach((join, i) => {
      if (results[i] === 'W') join.reject(alreadyWaiting(join.id));
      else join.resolve();
    });
  }

  // Sends a call as this process, again as a new process if the owner had
  // removed this one, and again while Redis cannot be reached (a join is
  // sent again with its ticket, which makes it count once), for at most
  // leaveAfterMs.
  async #asMember(call) {
    const deadline = performance.now() + this.#leaveAfterMs;
    for (;;) {
      try {
        return await call(this.#member);
      } catch (error) {
        const message = String(error?.message);
        if (message.includes('PAIRLOT_GONE') && this.#closed) throw closedError();
        if (message.includes('PAIRLOT_GONE')) await this.#removed();
        else if (message.includes('PAIRLOT_') || this.#closed || performance.now() > deadline) throw error;
        else await sleep(RETRY_MS);
      }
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

  // The queue's counts, from any process. Those of the owner's memory (held,
  // the longest wait, the latest waits and gaps) are as the owner last wrote
  // them, at most a fraction of a second ago.
  async stats() {
    await this.#started;
    const [now, counts, known, snapshot, processes] = await this.#run('stats',
      [this.#keys.counts, this.#keys.ids, this.#keys.snapshot, this.#keys.alive], []);
    const count = { joined: 0, paired: 0, expired: 0, left: 0, proposed: 0 };
    for (let i = 0; i < counts.length; i += 2) count[counts[i]] = Number(counts[i + 1]);
    const none = { count: 0, p50: 0, p90: 0, p99: 0 };
    const { oldest = null, held = 0, waitMs = none, gap = none } = snapshot === '' ? {} : JSON.parse(snapshot);
    const waiting = Math.max(0, Number(known) - held);
    return {
      waiting,
      held: Math.min(held, Number(known)),
      longestWaitMs: waiting > 0 && oldest !== null ? Math.max(0, Number(now) - oldest) : 0,
      ...count,
      waitMs,
      gap,
      processes: Number(processes),
    };
  }

  // Stops this process's part. Its participants leave, once it has been told
  // of every outcome decided before. An owner then writes what it has decided
  // and hands the lease to a standby.
  async close() {
    if (this.#closed) return;
    this.#closed = true;
    this.#sendJoins(); // ahead of the goodbye
    const started = await this.#started.then(() => true, () => false);
    clearInterval(this.#beat);
    if (started) await this.#goodbye();
    const owner = this.#owner;
    if (owner !== null) {
      this.#stop(owner);
      await this.#drain(owner);
      await this.#run('release', [this.#keys.lease, this.#keys.handoff], [owner.token, this.#leaseMs]).catch(() => {});
    }
    for (const { reject } of this.#replies.values()) reject(closedError());
    this.#replies.clear();
    this.#delivering = false;
    this.#reader?.destroy();
    this.#control?.destroy();
    this.#probe.close();
  }

  // Has the owner remove this process's participants, behind every entry it
  // sent before, and waits until every outcome decided before that has been
  // delivered: until the owner answers, or, once no owner holds the lease,
  // until the outcomes written are read (a new owner drops the participants
  // unseen). If Redis cannot be reached or nothing ends it within
  // leaveAfterMs, they leave as those of a process that died.
  async #goodbye() {
    const number = String(++this.#requests);
    const answered = new Promise((resolve) => this.#replies.set(number, { resolve, reject: resolve }));
    const out = this.#keys.out + this.#member;
    const tickets = this.#keys.tickets + this.#member;
    const deadline = performance.now() + this.#leaveAfterMs;
    try {
      await this.#run('bye', [this.#keys.alive, this.#keys.stream, out, tickets],
        [this.#member, JSON.stringify({ k: 'bye', m: this.#member, q: number }), 2 * this.#leaveAfterMs]);
      for (;;) {
        const [owned, last] = await this.#run('owned', [this.#keys.lease, out], []);
        if (owned === 0) {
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
    await send(this.#client, out, ['DEL', out, tickets]).catch(() => {});
  }

  async #start() {
    await this.#run('beat', [this.#keys.alive], [this.#member, 'register']);
    this.#reader = await this.#connection();
    this.#control = this.#canOwn ? await this.#connection() : null;
    this.#beat = setInterval(() => this.#heartbeat(), this.#beatMs);
    this.#deliver();
    if (this.#canOwn) this.#compete();
  }

  async #connection() {
    const connection = this.#client.duplicate();
    connection.on('error', () => {}); // it reconnects by itself; a call that failed is tried again
    await connection.connect();
    return connection;
  }

  async #run(name, keys, args) {
    const { sha, text } = SCRIPTS[name];
    const rest = [String(keys.length), ...keys, ...args.map(String)];
    try {
      return await send(this.#client, keys[0], ['EVALSHA', sha, ...rest]);
    } catch (error) {
      if (!String(error?.message).startsWith('NOSCRIPT')) throw markRedis(error);
      return send(this.#client, keys[0], ['EVAL', text, ...rest]).catch((e) => { throw markRedis(e); });
    }
  }

  async #request(kind, id) {
    const canonical = Queue.canonicalId(id);
    await this.#started;
    if (this.#closed) throw closedError();
    const number = String(++this.#requests);
    const reply = new Promise((resolve, reject) => this.#replies.set(number, { resolve, reject }));
    let sent;
    try {
      // An accept or decline is of the proposal this process last saw, if any.
      const proposal = kind === 'leave' ? undefined : this.#proposals.get(canonical)?.proposal;
      sent = await this.#asMember((member) => this.#run('request',
        [this.#keys.alive, this.#keys.ids, this.#keys.stream],
        [member, canonical, JSON.stringify({ k: kind, i: canonical, m: member, q: number, r: proposal })]));
    } catch (error) {
      this.#replies.delete(number);
      throw error;
    }
    if (sent === 0) {
      this.#replies.delete(number);
      return false;
    }
    return reply;
  }

  async #heartbeat() {
    try {
      const alive = await this.#run('beat', [this.#keys.alive], [this.#member, 'beat']);
      if (alive === 0 && !this.#closed) await this.#removed();
    } catch {
      // the next beat tries again
    }
  }

  // This process missed its heartbeats for leaveAfterMs and the owner removed
  // it with its participants: it starts again as a new process.
  #removed() {
    this.#mine.clear();
    this.#proposals.clear();
    const error = Object.assign(new Error('this process missed its heartbeats for leaveAfterMs'),
      { code: 'ERR_PROCESS_REMOVED' });
    for (const { reject } of this.#replies.values()) reject(error);
    this.#replies.clear();
    this.#member = randomBytes(12).toString('base64url');
    this.#delivered = '0-0';
    return this.#run('beat', [this.#keys.alive], [this.#member, 'register']);
  }

  // Reads this process's outcomes and emits each once.
  async #deliver() {
    while (this.#delivering) {
      const member = this.#member;
      let reply;
      try {
        reply = await send(this.#reader, this.#keys.out + member, ['XREAD', 'COUNT', String(DELIVER_COUNT),
          'BLOCK', String(BLOCK_MS), 'STREAMS', this.#keys.out + member, this.#delivered]);
      } catch {
        if (this.#delivering) await sleep(RETRY_MS);
        continue;
      }
      if (reply === null || member !== this.#member) continue;
      const entries = Array.isArray(reply) ? reply[0][1] : Object.values(reply)[0];
      for (const [entry, fields] of entries) {
        this.#delivered = entry;
        for (const message of JSON.parse(fields[1])) this.#receive(message);
      }
      this.#onDelivered?.();
      if (performance.now() - this.#trimmedAt >= TRIM_EVERY_MS) {
        this.#trimmedAt = performance.now();
        send(this.#client, this.#keys.out + member, ['XTRIM', this.#keys.out + member, 'MINID', '~', this.#delivered])
          .catch(() => {});
      }
    }
  }

  #receive(message) {
    if (message.k === 'reply') {
      const waiter = this.#replies.get(message.q);
      this.#replies.delete(message.q);
      waiter?.resolve(message.v);
      return;
    }
    const mine = this.#mine.get(message.t);
    if (mine === undefined) return; // delivered before
    const held = this.#proposals.get(message.i);
    if (message.k === 'propose') {
      if (held?.ticket === message.t && held.proposal === message.r) return; // delivered before
      this.#proposals.set(message.i, { ticket: message.t, proposal: message.r });
      this.emit('propose', mine, message.peer, message.info);
      return;
    }
    this.#mine.delete(message.t);
    if (held?.ticket === message.t) this.#proposals.delete(message.i);
    if (message.k === 'pair') this.emit('pair', mine, message.peer, message.info);
    else if (message.k === 'expire') this.emit('expire', mine, message.reason);
  }

  // Competes for the lease until it has it: a try, then a wait for a handoff
  // or for the next try.
  async #compete() {
    while (!this.#closed && this.#owner === null) {
      const token = randomBytes(16).toString('base64url');
      const sentAt = performance.now();
      try {
        const time = await this.#run('acquire', [this.#keys.lease, this.#keys.stream], [token, this.#leaseMs]);
        if (time !== null && !this.#closed) {
          this.#own(token, sentAt, time);
          return;
        }
        if (time !== null) {
          await this.#run('release', [this.#keys.lease, this.#keys.handoff], [token, this.#leaseMs]);
          return;
        }
        await send(this.#control, this.#keys.handoff,
          ['BLPOP', this.#keys.handoff, String(this.#leaseMs / TRIES_PER_LEASE / 1000)]);
      } catch {
        if (!this.#closed) await sleep(RETRY_MS);
      }
    }
  }

  async #own(token, sentAt, time) {
    const owner = {
      token,
      queue: null,
      validUntil: sentAt + this.#leaseMs,
      clock: { redis: redisMs(time), local: sentAt },
      meta: new WeakMap(),   // participant -> { id, entry, member, ticket, joinedAt }
      pending: new Map(),    // canonical id -> meta, in stream order
      byMember: new Map(),   // member -> Set of canonical ids
      alive: new Map(),      // member -> its last heartbeat, as of the latest look
      removed: new Set(),    // members removed for missing their heartbeats
      outbox: newOutbox(),
      seq: 0,
      flushing: Promise.resolve(),
      flushQueued: false,
      count: MIN_READ,
      lastId: '0-0',
      takenAt: null,         // the stream's last id when the owner first looked at the processes
      recover: false,
      trimmedAt: 0,
      snapshotAt: 0,
      proposals: 0,
      timers: [],
      stopped: false,        // reads no more
      lost: false,           // writes no more
    };
    this.#owner = owner;
    // Redis's clock, as of the acquisition: the entries' ids are its times.
    owner.now = () => owner.clock.redis + (performance.now() - owner.clock.local);
    owner.queue = new Queue({ ...this.#queueOptions, now: owner.now });
    owner.queue.on('pair', (a, b, info) => {
      this.#settle(owner, a, { k: 'pair', peer: peer(b), info }, 'paired');
      this.#settle(owner, b, { k: 'pair', peer: peer(a), info: reversed(info) }, 'paired');
    });
    owner.queue.on('propose', (a, b, info) => {
      const proposal = `${owner.token}.${++owner.proposals}`;
      this.#propose(owner, a, { k: 'propose', peer: peer(b), info, r: proposal });
      this.#propose(owner, b, { k: 'propose', peer: peer(a), info: reversed(info), r: proposal });
    });
    owner.queue.on('expire', (p, reason) => this.#settle(owner, p, { k: 'expire', reason }, 'expired'));
    owner.timers.push(setInterval(() => this.#renew(owner), this.#leaseMs / RENEWS_PER_LEASE));
    owner.timers.push(setInterval(() => this.#reap(owner), this.#beatMs));
    try {
      await this.#reap(owner, true);
      let replayed = 0;
      let cursor = '0-0';
      do {
        const [next, entries] = await this.#run('claim', [this.#keys.lease, this.#keys.stream],
          [token, cursor, CLAIM_COUNT]);
        if (owner.stopped) return;
        this.#process(owner, entries);
        replayed += entries.length;
        cursor = next;
        await new Promise(setImmediate); // lets the renewals run during a long replay
      } while (cursor !== '0-0');
      this.#flush(owner);
      if (!owner.stopped) this.emit('acquired', { replayed });
      await this.#readLoop(owner);
    } catch (error) {
      this.#lose(owner);
      // A failed call is this owner's end; a throw of window() is the app's
      // fault, reported as a Queue reports one.
      if (!fromRedis.has(error)) process.nextTick(() => { throw error; });
    }
  }

  async #readLoop(owner) {
    const { lease, stream } = this.#keys;
    while (!owner.stopped) {
      let entries;
      let last;
      try {
        [entries, last] = await this.#run('read', [lease, stream],
          [owner.token, owner.count, owner.recover ? owner.lastId : '>']);
      } catch (error) {
        if (isLost(error)) throw error;
        owner.recover = true; // the entries of a reply lost on the way are read again
        await sleep(RETRY_MS);
        continue;
      }
      if (owner.stopped) return;
      if (owner.recover) {
        owner.recover = entries.length > 0;
        this.#process(owner, entries);
        this.#flush(owner);
        continue;
      }
      this.#process(owner, entries);
      this.#flush(owner);
      // A commit that falls behind holds the reads back, which keeps each commit short.
      while (owner.outbox.messages.length / 2 > MAX_OUTBOX && owner.committing && !owner.lost) await owner.flushing;
      const full = entries.length === owner.count;
      owner.count = full ? Math.min(MAX_READ, owner.count * 2)
        : entries.length < owner.count / 4 ? Math.max(MIN_READ, owner.count / 2) : owner.count;
      if (full) continue;
      try {
        await send(this.#control, stream, ['XREAD', 'COUNT', '1', 'BLOCK', String(BLOCK_MS),
          'STREAMS', stream, entries.length > 0 ? owner.lastId : last]);
      } catch {
        if (!owner.stopped) await sleep(RETRY_MS);
      }
    }
  }

  #process(owner, entries) {
    for (const [entry, fields] of entries) {
      owner.lastId = entry;
      if (fields === null) continue; // deleted from the stream
      const message = JSON.parse(fields[1]);
      if (fields[0] === 'j') this.#admit(owner, entry, message);
      else this.#answer(owner, entry, message);
    }
  }

  #admit(owner, entry, { i: id, m: member, t: ticket, p: participant }) {
    // A process removed since, or one that joined before the takeover and was
    // not alive then, is gone: its participant leaves unseen. A process
    // removed can join no more, so one unknown after that is new.
    if (owner.removed.has(member)
      || (!owner.alive.has(member) && compareIds(entry, owner.takenAt) <= 0)) {
      owner.removed.add(member);
      owner.outbox.acks.push(entry);
      owner.outbox.frees.push(id, `${entry} ${member} ${ticket}`);
      owner.outbox.left++;
      return;
    }
    if (!owner.alive.has(member)) owner.alive.set(member, entryMs(entry));
    const meta = { id, entry, member, ticket, joinedAt: entryMs(entry) };
    owner.meta.set(participant, meta);
    owner.pending.set(id, meta);
    let ids = owner.byMember.get(member);
    if (ids === undefined) owner.byMember.set(member, ids = new Set());
    ids.add(id);
    owner.queue.join(participant, { waitedMs: Math.max(0, owner.now() - meta.joinedAt) });
  }

  // A request, answered to the process that sent it. An accept or decline
  // of a proposal that is no longer the participant's is refused. A process
  // that closes is removed with its participants, and answered unless it had
  // been removed already.
  #answer(owner, entry, { k: kind, i: id, m: member, q: number, r: proposal }) {
    if (kind === 'bye') {
      owner.outbox.acks.push(entry);
      if (owner.removed.has(member)) return;
      this.#removeMember(owner, member);
      this.#post(owner, member, JSON.stringify({ k: 'reply', q: number, v: true }));
      return;
    }
    const meta = owner.pending.get(id);
    let value = false;
    if (kind === 'leave' || proposal === undefined || meta?.proposal === proposal) {
      if (kind === 'accept') value = owner.queue.accept(id);
      else value = kind === 'leave' ? owner.queue.leave(id) : owner.queue.decline(id);
      if (value && kind !== 'accept') this.#settle(owner, undefined, { k: 'left' }, 'left', meta);
    }
    owner.outbox.acks.push(entry);
    this.#send(owner, member, { k: 'reply', q: number, v: value });
  }

  #propose(owner, participant, message) {
    const meta = owner.meta.get(participant);
    meta.proposal = message.r;
    owner.outbox.proposed++;
    this.#send(owner, meta.member, { ...message, i: meta.id, t: meta.ticket });
  }

  // Records a participant's final outcome: its entry acked, its id freed and
  // the message to its process, all written by the next commit.
  #settle(owner, participant, message, count, meta = owner.meta.get(participant)) {
    owner.pending.delete(meta.id);
    owner.byMember.get(meta.member)?.delete(meta.id);
    owner.outbox.acks.push(meta.entry);
    owner.outbox.frees.push(meta.id, `${meta.entry} ${meta.member} ${meta.ticket}`);
    owner.outbox[count]++;
    this.#send(owner, meta.member, { ...message, i: meta.id, t: meta.ticket });
  }

  #send(owner, member, message) {
    if (!owner.removed.has(member)) this.#post(owner, member, JSON.stringify(message));
  }

  #post(owner, member, text) {
    owner.outbox.messages.push(member, text);
    if (!owner.flushQueued) {
      owner.flushQueued = true;
      setImmediate(() => {
        owner.flushQueued = false;
        this.#flush(owner);
      });
    }
  }

  // Writes the outbox in one commit at a time, each tried again with its
  // number until it is applied or the lease is lost.
  #flush(owner) {
    if (owner.committing || owner.lost || isEmpty(owner.outbox)) return;
    owner.committing = true;
    owner.flushing = this.#commit(owner).finally(() => {
      owner.committing = false;
      if (!isEmpty(owner.outbox)) this.#flush(owner);
    });
  }

  async #commit(owner) {
    const { acks, frees, messages, paired, expired, left, proposed } = owner.outbox;
    owner.outbox = newOutbox();
    const keys = [this.#keys.lease, this.#keys.stream, this.#keys.ids, this.#keys.counts, this.#keys.snapshot,
      this.#keys.stamp];
    // One entry per process, its messages in the order they were decided.
    const byMember = new Map();
    for (let i = 0; i < messages.length; i += 2) {
      const texts = byMember.get(messages[i]);
      if (texts === undefined) byMember.set(messages[i], [messages[i + 1]]);
      else texts.push(messages[i + 1]);
    }
    const outcomes = [];
    for (const [member, texts] of byMember) {
      keys.push(this.#keys.out + member);
      outcomes.push(keys.length, `[${texts.join(',')}]`);
    }
    const now = performance.now();
    let snapshot = '';
    if (now - owner.snapshotAt >= SNAPSHOT_EVERY_MS) {
      owner.snapshotAt = now;
      const { waiting, held, longestWaitMs, waitMs, gap } = owner.queue.stats();
      snapshot = JSON.stringify({ oldest: waiting > 0 ? owner.now() - longestWaitMs : null, held, waitMs, gap });
    }
    let trim = '';
    if (now - owner.trimmedAt >= TRIM_EVERY_MS) {
      owner.trimmedAt = now;
      const oldest = owner.pending.values().next();
      trim = oldest.done ? owner.lastId : oldest.value.entry;
    }
    const seq = ++owner.seq;
    const args = [owner.token, seq, snapshot, trim, acks.length, ...acks, frees.length / 2, ...frees,
      outcomes.length / 2, ...outcomes, paired, expired, left, proposed];
    while (!owner.lost) {
      try {
        await this.#run('commit', keys, args);
        return;
      } catch (error) {
        if (isLost(error)) {
          this.#lose(owner);
          return;
        }
        await sleep(RETRY_MS);
      }
    }
  }

  async #renew(owner) {
    if (performance.now() > owner.validUntil) {
      this.#lose(owner);
      return;
    }
    const sentAt = performance.now();
    try {
      const time = await this.#run('renew', [this.#keys.lease], [owner.token, this.#leaseMs]);
      if (owner.stopped) return;
      if (time === null) {
        this.#lose(owner);
        return;
      }
      owner.validUntil = sentAt + this.#leaseMs;
    } catch {
      // the next renewal tries again, until the lease would have run out
    }
  }

  // Removes the processes whose heartbeats stopped leaveAfterMs ago, with
  // their participants, and looks again when the next one would be due.
  async #reap(owner, first = false) {
    const { lease, stream, alive: aliveKey, out, tickets } = this.#keys;
    let reply;
    try {
      reply = await this.#run('reap', [lease, stream, aliveKey], [owner.token, this.#leaveAfterMs]);
    } catch (error) {
      if (first) throw error;
      if (isLost(error)) this.#lose(owner);
      return;
    }
    if (owner.stopped) return;
    const [now, gone, alive, last] = reply;
    if (first) owner.takenAt = last;
    for (const member of gone) {
      this.#removeMember(owner, member);
      // what was decided for it and not yet written would make its outcome stream anew
      const { messages } = owner.outbox;
      owner.outbox.messages = messages.filter((_, i) => messages[i - (i % 2)] !== member);
    }
    if (gone.length > 0) {
      // Deleted after the commits already sent; tried again at the next look if this fails.
      const keys = [lease, aliveKey, ...gone.flatMap((member) => [out + member, tickets + member])];
      this.#run('remove', keys, [owner.token, ...gone]).catch((error) => { if (isLost(error)) this.#lose(owner); });
    }
    const stale = new Set(gone);
    let due = Infinity;
    for (let i = 0; i < alive.length; i += 2) {
      if (stale.has(alive[i])) continue;
      owner.alive.set(alive[i], Number(alive[i + 1]));
      due = Math.min(due, Number(alive[i + 1]) + this.#leaveAfterMs - Number(now));
    }
    clearTimeout(owner.due);
    if (due < this.#beatMs) {
      owner.due = setTimeout(() => this.#reap(owner), Math.max(0, due));
    }
  }

  // A process gone: its participants leave, and its entries after this are
  // dropped. #send sends it nothing more.
  #removeMember(owner, member) {
    owner.removed.add(member);
    owner.alive.delete(member);
    for (const id of owner.byMember.get(member) ?? []) {
      const meta = owner.pending.get(id);
      if (owner.queue.leave(id)) this.#settle(owner, undefined, { k: 'left' }, 'left', meta);
    }
    owner.byMember.delete(member);
  }

  #stop(owner) {
    owner.stopped = true;
    for (const timer of owner.timers) clearInterval(timer);
    clearTimeout(owner.due);
    owner.queue.close();
    if (this.#owner === owner) this.#owner = null;
  }

  // Writes all that the owner decided, as it closes.
  async #drain(owner) {
    while (!owner.lost && (owner.committing || !isEmpty(owner.outbox))) {
      this.#flush(owner);
      await owner.flushing;
    }
  }

  #lose(owner) {
    if (owner.lost) return;
    owner.lost = true;
    this.#stop(owner);
    this.emit('lost');
    if (!this.#closed) this.#compete();
  }
}

// Sends a command on a client of the redis package; a cluster client (from
// createCluster) takes first the key by which it routes the command.
function send(client, key, args) {
  return typeof client.getSlotMaster === 'function' ? client.sendCommand(key, false, args) : client.sendCommand(args);
}

// Resolves true when promise resolves within ms, false after ms.
function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, Math.max(0, ms), false); });
  return Promise.race([promise.then(() => true), late]).finally(() => clearTimeout(timer));
}

function newOutbox() {
  return { acks: [], frees: [], messages: [], paired: 0, expired: 0, left: 0, proposed: 0 };
}

function isEmpty(outbox) {
  return outbox.acks.length === 0 && outbox.messages.length === 0;
}

// Orders stream ids ('ms-seq').
function compareIds(a, b) {
  const [msA, seqA] = a.split('-').map(Number);
  const [msB, seqB] = b.split('-').map(Number);
  return msA - msB || seqA - seqB;
}

function reversed({ waitedMs: [mine, theirs], gap }) {
  return { waitedMs: [theirs, mine], gap };
}

function peer({ id, score, tags, data }) {
  return { id, score, tags: tags ?? [], data };
}

function alreadyWaiting(id) {
  return Object.assign(new Error(`participant ${id} is already waiting`), { code: 'ERR_ALREADY_WAITING' });
}

module.exports = { RedisQueue };
