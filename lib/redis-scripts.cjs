'use strict';

// The Lua scripts of RedisQueue, one per atomic step, each in lib/lua/ with
// a header that names its KEYS, its ARGV and what it returns; and one
// wrapper per script, which puts its keys and arguments in that order.
// A line `-- @include name` of a script stands for lib/lua/includes/name.lua.

const fs = require('node:fs');
const path = require('node:path');
const { createHash } = require('node:crypto');

const LUA = path.join(__dirname, 'lua');
const INCLUDE = /^-- @include ([\w-]+)$/gm;
const NAMES = ['acquire', 'renew', 'release', 'read', 'claim', 'commit', 'reap', 'remove', 'beat', 'join',
  'request', 'bye', 'owned', 'stats'];

const SOURCES = new Map(NAMES.map((name) => {
  const text = fs.readFileSync(path.join(LUA, `${name}.lua`), 'utf8')
    .replace(INCLUDE, (_, include) => fs.readFileSync(path.join(LUA, 'includes', `${include}.lua`), 'utf8').trimEnd());
  return [name, { text, sha: createHash('sha1').update(text).digest('hex') }];
}));

const RETRY_MS = 50;                // the pause before a call that failed is sent again
const BLOCK_MS = 1000;              // the longest a blocking read waits before it looks again

// The errors of a Redis that refuses writes, as a command or a script gets them.
const REFUSALS = /^(?:OOM|READONLY|MISCONF|NOPERM|NOAUTH)\b/;

const fromRedis = new WeakSet(); // errors of calls to Redis, as against those of the app's own code

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// What a failed call means to its caller: 'lost' when the lease has another
// owner, 'gone' when this process was removed, 'refused' when Redis refuses
// it as it stands (out of memory, a read-only replica, a failed save, no
// permission), which sending it again does not mend soon, 'redis' for any
// other failure of Redis or of the way to it, null for an error that is not
// Redis's (one thrown by the app's window(), say).
function failureOf(error) {
  if (error === null || typeof error !== 'object' || !fromRedis.has(error)) return null;
  const message = String(error.message);
  if (message.includes('PAIRLOT_LOST')) return 'lost';
  if (message.includes('PAIRLOT_GONE')) return 'gone';
  if (REFUSALS.test(message)) return 'refused';
  return 'redis';
}

// Sends a command on a client of the redis package; a cluster client (from
// createCluster) takes first the key by which it routes the command.
function command(client, key, args) {
  const sent = typeof client.getSlotMaster === 'function' ? client.sendCommand(key, false, args) : client.sendCommand(args);
  return sent.catch((error) => {
    if (error !== null && typeof error === 'object') fromRedis.add(error);
    throw error;
  });
}

// The scripts of one queue, run on one client. Each takes its arguments by
// name; keys are those of redis-protocol.cjs's keysOf().
class Scripts {
  #client;
  #keys;

  constructor(client, keys) {
    this.#client = client;
    this.#keys = keys;
  }

  // Owner: the lease, or null when it is held.
  acquire({ token, leaseMs }) {
    return this.#run('acquire', [this.#keys.lease, this.#keys.stream], [token, leaseMs]);
  }

  // Owner: Redis's time, or null when the lease is no longer the token's.
  renew({ token, leaseMs }) {
    return this.#run('renew', [this.#keys.lease], [token, leaseMs]);
  }

  release({ token, leaseMs }) {
    return this.#run('release', [this.#keys.lease, this.#keys.handoff], [token, leaseMs]);
  }

  // Owner: { entries, last }, last being the stream's last id when there
  // are no entries. `after` is '>' for new entries, or an id.
  async read({ token, count, after }) {
    const [entries, last] = await this.#run('read', [this.#keys.lease, this.#keys.stream], [token, count, after]);
    return { entries, last };
  }

  // Owner: { next, entries }; next is '0-0' once every pending entry is taken.
  async claim({ token, cursor, count }) {
    const [next, entries] = await this.#run('claim', [this.#keys.lease, this.#keys.stream], [token, cursor, count]);
    return { next, entries };
  }

  // Owner. acks: entry ids; frees: [{ id, held }]; outcomes: a Map of each
  // process to the JSON array of its messages; counts: { field: number }.
  commit({ token, seq, snapshot, trim, acks, frees, outcomes, counts }) {
    const { lease, stream, ids, counts: countsKey, snapshot: snapshotKey, stamp } = this.#keys;
    const keys = [lease, stream, ids, countsKey, snapshotKey, stamp];
    const args = [token, seq, snapshot, trim, acks.length, ...acks, frees.length];
    for (const { id, held } of frees) args.push(id, held);
    args.push(outcomes.size);
    for (const [member, batch] of outcomes) {
      keys.push(this.#keys.outcomes(member));
      args.push(keys.length, batch);
    }
    const added = Object.entries(counts).filter(([, by]) => by !== 0);
    args.push(added.length, ...added.flat());
    return this.#run('commit', keys, args);
  }

  // Owner: { now, gone, alive: [[member, last heartbeat]], last }; now is
  // the time the heartbeats are judged at.
  async reap({ token, leaveAfterMs, graceMs }) {
    const [now, gone, beats, last] = await this.#run('reap',
      [this.#keys.lease, this.#keys.stream, this.#keys.alive], [token, leaveAfterMs, graceMs]);
    const alive = [];
    for (let i = 0; i < beats.length; i += 2) alive.push([beats[i], Number(beats[i + 1])]);
    return { now: Number(now), gone, alive, last };
  }

  // Owner: removes the processes gone; their outcome streams live ttlMs more.
  remove({ token, members, ttlMs }) {
    const keys = [this.#keys.lease, this.#keys.alive,
      ...members.flatMap((member) => [this.#keys.outcomes(member), this.#keys.tickets(member)])];
    return this.#run('remove', keys, [token, ttlMs, ...members]);
  }

  // 1, or 0 when a beat (not a registration) finds the process removed.
  beat({ member, register }) {
    return this.#run('beat', [this.#keys.alive], [member, register ? 'register' : 'beat']);
  }

  // joins: [{ id, ticket, replaces, text }]. Per join: its entry, 0 when
  // written before, 'W' when the id waits elsewhere.
  join({ member, keptTickets, joins }) {
    const { alive, ids, stream, counts } = this.#keys;
    const args = [member, keptTickets];
    for (const { id, ticket, replaces, text } of joins) args.push(id, ticket, replaces, text);
    return this.#run('join', [alive, ids, stream, counts, this.#keys.tickets(member)], args);
  }

  // 1, or 0 when the id waits nowhere.
  request({ member, id, text }) {
    return this.#run('request', [this.#keys.alive, this.#keys.ids, this.#keys.stream], [member, id, text]);
  }

  bye({ member, text, ttlMs }) {
    const { alive, stream } = this.#keys;
    return this.#run('bye', [alive, stream, this.#keys.outcomes(member), this.#keys.tickets(member)],
      [member, text, ttlMs]);
  }

  // { owned, last }: whether an owner holds the lease, and the last id of
  // the process's outcome stream.
  async owned({ member }) {
    const [owned, last] = await this.#run('owned', [this.#keys.lease, this.#keys.outcomes(member)], []);
    return { owned: owned === 1, last };
  }

  // { now, counts: { field: number }, known, snapshot, processes }.
  async stats() {
    const { counts: countsKey, ids, snapshot: snapshotKey, alive } = this.#keys;
    const [now, fields, known, snapshot, processes] = await this.#run('stats', [countsKey, ids, snapshotKey, alive], []);
    const counts = {};
    for (let i = 0; i < fields.length; i += 2) counts[fields[i]] = Number(fields[i + 1]);
    return { now: Number(now), counts, known: Number(known), snapshot, processes: Number(processes) };
  }

  // EVALSHA, and EVAL once when Redis does not have the script yet.
  async #run(name, keys, args) {
    const { sha, text } = SOURCES.get(name);
    const rest = [String(keys.length), ...keys, ...args.map(String)];
    try {
      return await command(this.#client, keys[0], ['EVALSHA', sha, ...rest]);
    } catch (error) {
      if (!String(error?.message).startsWith('NOSCRIPT')) throw error;
      return command(this.#client, keys[0], ['EVAL', text, ...rest]);
    }
  }
}

module.exports = { RETRY_MS, BLOCK_MS, Scripts, command, failureOf, sleep };
