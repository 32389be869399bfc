'use strict';

// The errors that pairlot throws, each built in one place. Those of bad
// input have the codes of Node.js's own for the same faults, so that a
// server can tell a caller's bad input from a fault of its own.

// A refused value is quoted with at most this many characters, whatever its
// length.
const QUOTED = 40;

function invalidType(message) {
  return Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_TYPE' });
}

function invalidValue(message) {
  return Object.assign(new TypeError(message), { code: 'ERR_INVALID_ARG_VALUE' });
}

function outOfRange(message) {
  return Object.assign(new RangeError(message), { code: 'ERR_OUT_OF_RANGE' });
}

// A value as an error message names it.
function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value.length > QUOTED ? `${value.slice(0, QUOTED)}...` : value);
  if (typeof value === 'bigint') return `${value}n`;
  if (typeof value === 'number' || typeof value === 'boolean' || value == null) return String(value);
  if (Array.isArray(value)) return 'an array';
  return typeof value === 'object' ? 'an object' : `a ${typeof value}`;
}

// What a caught value says, an Error or anything thrown.
function errorMessage(err) {
  return err instanceof Error ? err.message : String(err);
}

// state: 'waiting', or 'held' by a ready check.
function alreadyWaiting(id, state = 'waiting') {
  return Object.assign(new Error(`participant ${id} is already ${state}`), { code: 'ERR_ALREADY_WAITING' });
}

function queueClosed() {
  return Object.assign(new Error('the queue is closed'), { code: 'ERR_QUEUE_CLOSED' });
}

function processRemoved() {
  return Object.assign(new Error('this process missed its heartbeats for leaveAfterMs'),
    { code: 'ERR_PROCESS_REMOVED' });
}

// A stream entry that the owner drops: not a join or request of this
// version, or a join that the Queue refuses (its error the cause).
function strayEntry(entry, problem, cause) {
  return Object.assign(new Error(`stream entry ${entry} is dropped: ${problem}`, { cause }),
    { code: 'ERR_STRAY_ENTRY', entry });
}

function heartbeatFailed(cause) {
  return Object.assign(new Error(`this process's heartbeat failed: ${cause?.message}`, { cause }),
    { code: 'ERR_HEARTBEAT_FAILED' });
}

module.exports = {
  invalidType, invalidValue, outOfRange, describe, errorMessage, alreadyWaiting, queueClosed, processRemoved,
  strayEntry, heartbeatFailed,
};
