'use strict';

// What the fault tests share with their worker processes: the window, and the
// check of a run's records.

const assert = require('node:assert/strict');

const BASE_RANGE = 20;
const WIDEN_EVERY_MS = 20;
// A participant whose data says solo admits nobody, so that it waits.
const window = (waitedMs, p) => ({ range: p.data?.solo ? -1 : BASE_RANGE + Math.floor(waitedMs / WIDEN_EVERY_MS) });
const rangeAt = (waitedMs) => BASE_RANGE + Math.floor(waitedMs / WIDEN_EVERY_MS);

const workerOf = (id) => Number(id.slice(0, id.indexOf('-')));

// Checks the records of a run, each { e, worker, ... } as the workers print
// them: never two outcomes for a participant; each pairing within both
// windows (mutual); a participant's peer told of the same pairing unless the
// peer's worker died; no pairing after a dead worker's participant had been
// gone leaveAfterMs; and nobody of a worker alive at the end waited past
// maxWaitMs and waitToleranceMs, for an outcome or, with none, until
// `endedAt`, so that one stuck (its entry left with no owner, its outcome
// lost) is not taken for one still waiting. `died` maps a worker to the time
// it was killed or closed. Returns the participants of workers alive at the
// end that have no outcome, who must be those still waiting.
function checkRun(records, { died, leaveAfterMs, toleranceMs, maxWaitMs, waitToleranceMs, endedAt }) {
  const joins = new Map();
  const outcomes = new Map();
  for (const r of records) {
    if (r.e === 'join') joins.set(r.id, r);
    if (r.e !== 'pair' && r.e !== 'expire') continue;
    const before = outcomes.get(r.id);
    assert.equal(before, undefined, `${r.id}: a ${r.e} after a ${before?.e}`);
    outcomes.set(r.id, r);
  }
  let paired = 0;
  for (const [id, r] of outcomes) {
    if (r.e !== 'pair') continue;
    paired++;
    const [mine, theirs] = r.info.waitedMs;
    assert.ok(r.info.gap <= rangeAt(mine) && r.info.gap <= rangeAt(theirs),
      `${id} and ${r.peer.id}: gap ${r.info.gap} outside a window at waits ${mine}, ${theirs}`);
    const peerWorker = workerOf(r.peer.id);
    if (!died.has(peerWorker)) {
      assert.equal(outcomes.get(r.peer.id)?.peer.id, id, `${r.peer.id} was not told of its pairing with ${id}: `
        + JSON.stringify(records.filter((x) => x.id === r.peer.id || x.e === 'acquired' || x.e === 'lost')));
    }
    const peer = joins.get(r.peer.id);
    if (peer === undefined) {
      // Only a worker that died may have sent a join it did not print.
      assert.ok(died.has(peerWorker), `${id}: paired with ${r.peer.id}, never joined`);
      continue;
    }
    assert.ok(joins.has(id), `${id}: paired, its join never resolved: ${JSON.stringify(records.filter((x) => x.id === id))}`);
    assert.equal(r.info.gap, Math.abs(joins.get(id).score - r.peer.score));
    const madeAt = peer.at + theirs; // an upper bound: the join was in Redis before `at`
    if (died.has(peerWorker)) {
      assert.ok(madeAt <= died.get(peerWorker) + leaveAfterMs + toleranceMs,
        `${id} paired with ${r.peer.id} ${madeAt - died.get(peerWorker)} ms after its process died`);
    }
  }
  const waiting = [];
  for (const [id, join] of joins) {
    if (died.has(workerOf(id))) continue;
    const outcome = outcomes.get(id);
    if (outcome === undefined) waiting.push(id);
    const waitedMs = (outcome?.at ?? endedAt) - join.at;
    assert.ok(waitedMs <= maxWaitMs + waitToleranceMs,
      `${id} waited ${waitedMs} ms ${outcome === undefined ? 'and has no outcome' : `for its ${outcome.e}`}`);
  }
  return { joined: joins.size, paired, expired: outcomes.size - paired, waiting };
}

module.exports = { window, checkRun };
