'use strict';

// What RedisQueue keeps in Redis, and the messages between its processes,
// each encoded and decoded here alone. On the wire the messages are JSON
// with one-letter fields, kept short since every join and outcome carries
// them; in code they are objects with the names used here.
//
// The stream of joins and requests, read by the owner:
//   join     field 'j': { i: id, m: member, t: ticket, p: participant,
//                         w: the wait it brings, ms; a: 1 when away;
//                         v: 1 when it takes the place of one waiting }
//   request  field 'r': { k: 'leave' | 'accept' | 'decline' | 'pause' |
//                         'resume', i: id, m: member, q: request number,
//                         r: proposal (accept, decline) }
//   goodbye  field 'r': { k: 'bye', m: member, q: request number }
// A process's outcome stream, written by the owner: entries of field 'm',
// each a JSON array of messages in the order they were decided:
//   reply    { k: 'reply', q: request number, v: value }
//   takeover { k: 'takeover' }: a new owner, which knows no proposal
//   outcome  { k: 'propose' | 'pair' | 'expire' | 'left' | 'requeue' |
//              'accepted' (the partner of a held one did), i: id, t: ticket,
//              peer (propose, pair), info (propose, pair, requeue),
//              r: proposal (propose, requeue, accepted), reason (expire,
//              requeue) }

const { describe } = require('./errors.cjs');
const { readId } = require('./validate.cjs');

const TRIM_EVERY_MS = 1000;         // how often a stream read to its end is trimmed

// The keys of a queue, all under one hash tag, so that on Redis Cluster they
// sit in one slot and a script can take any of them.
function keysOf(name) {
  const prefix = `pairlot:{${name}}:`;
  return {
    lease: `${prefix}lease`,          // the owner's token, for as long as its lease
    handoff: `${prefix}handoff`,      // a list that wakes a standby when an owner lets go
    stream: `${prefix}stream`,        // joins and requests, read through the consumer group 'owner'
    ids: `${prefix}ids`,              // canonical id -> its joinHold() while it waits or is held
    counts: `${prefix}counts`,        // joined, paired, expired, left, proposed
    snapshot: `${prefix}snapshot`,    // the owner's in-memory figures, as JSON
    stamp: `${prefix}stamp`,          // 'token:commit number' of the last commit applied
    alive: `${prefix}alive`,          // member -> its last heartbeat, ms of Redis's clock
    outcomes: (member) => `${prefix}out:${member}`,
    tickets: (member) => `${prefix}tickets:${member}`, // the member's latest tickets
  };
}

const JOIN_FIELD = 'j';                // as the join script writes it
const REQUEST_FIELD = 'r';             // as the request and bye scripts write it
const REQUESTS = new Set(['leave', 'accept', 'decline', 'pause', 'resume']);

// What the ids hash holds for a waiting id, as the join script writes it:
// an outcome frees the id only if it still holds this.
function joinHold(entry, member, ticket) {
  return `${entry} ${member} ${ticket}`;
}

// A join's text. `participant` is already JSON, so that a join sent again
// as another member is not encoded again.
function encodeJoin({ id, member, ticket, participant, waitedMs, away, move }) {
  const options = `${waitedMs > 0 ? `,"w":${waitedMs}` : ''}${away ? ',"a":1' : ''}${move ? ',"v":1' : ''}`;
  return `{"i":${JSON.stringify(id)},"m":${JSON.stringify(member)},"t":"${ticket}","p":${participant}${options}}`;
}

function encodeRequest({ kind, id, member, number, proposal }) {
  return JSON.stringify({ k: kind, i: id, m: member, q: number, r: proposal });
}

function encodeGoodbye({ member, number }) {
  return JSON.stringify({ k: 'bye', m: member, q: number });
}

// A stream entry's fields, as the owner reads them: { type: 'join', id,
// member, ticket, participant, waitedMs, away, move }, { type: 'request', kind, id, member,
// number, proposal }, { type: 'goodbye', member, number }, or, for an entry
// that is none of these (written by another client of the Redis, or by
// another version), { type: 'stray', problem }.
function decodeEntry(fields) {
  if (fields.length !== 2 || typeof fields[1] !== 'string') return stray('it is not one field and its text');
  let message;
  try {
    message = JSON.parse(fields[1]);
  } catch {
    return stray('its text is not JSON');
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) {
    return stray('its text is not a JSON object');
  }
  const {
    k: kind, i: id, m: member, t: ticket, p: participant, q: number, r: proposal, w: waitedMs = 0, a: away, v: move,
  } = message;
  if (typeof member !== 'string') return stray('it names no process');
  if (fields[0] === JOIN_FIELD) {
    if (!isId(id) || typeof ticket !== 'string' || participant === null || typeof participant !== 'object'
      || typeof waitedMs !== 'number' || !(waitedMs >= 0 && waitedMs < Infinity)) {
      return stray('it is not a join');
    }
    return { type: 'join', id, member, ticket, participant, waitedMs, away: away === 1, move: move === 1 };
  }
  if (fields[0] !== REQUEST_FIELD) return stray(`its field ${describe(fields[0])} is neither a join's nor a request's`);
  if (typeof number !== 'string') return stray('its request has no number');
  if (kind === 'bye') return { type: 'goodbye', member, number };
  if (!REQUESTS.has(kind) || !isId(id) || (proposal !== undefined && typeof proposal !== 'string')) {
    return stray('it is not a request');
  }
  return { type: 'request', kind, id, member, number, proposal };
}

function stray(problem) {
  return { type: 'stray', problem };
}

// A canonical id, as a process of this version writes it.
function isId(id) {
  try {
    return readId(id, 'id') === id;
  } catch {
    return false;
  }
}

function encodeReply({ number, value }) {
  return JSON.stringify({ k: 'reply', q: number, v: value });
}

function encodeOutcome({ kind, id, ticket, peer, info, proposal, reason }) {
  return JSON.stringify({ k: kind, peer, info, r: proposal, reason, i: id, t: ticket });
}

// The messages of one outcome entry, from their texts.
function encodeBatch(texts) {
  return `[${texts.join(',')}]`;
}

// An outcome entry's messages: { kind: 'reply', number, value } or
// { kind, id, ticket, peer, info, proposal, reason }.
function decodeBatch(text) {
  return JSON.parse(text).map((message) => (message.k === 'reply'
    ? { kind: 'reply', number: message.q, value: message.v }
    : {
      kind: message.k, id: message.i, ticket: message.t, peer: message.peer, info: message.info,
      proposal: message.r, reason: message.reason,
    }));
}

// A stream id's time ('ms-seq').
function entryMs(entry) {
  return Number(entry.slice(0, entry.indexOf('-')));
}

// Orders stream ids.
function compareIds(a, b) {
  const [msA, seqA] = a.split('-').map(Number);
  const [msB, seqB] = b.split('-').map(Number);
  return msA - msB || seqA - seqB;
}

module.exports = {
  TRIM_EVERY_MS, keysOf, entryMs, compareIds, joinHold, encodeJoin, encodeRequest, encodeGoodbye, decodeEntry,
  encodeReply, encodeOutcome, encodeBatch, decodeBatch,
};
