'use strict';

// Run by threads.test.cjs in worker threads and in the main thread: a
// seeded random call sequence on a few pools of its own, each checked call
// by call against the reference pool. Optionally leaves pools filled at the
// end, so that the thread ends with them alive.

const { isMainThread, parentPort, workerData } = require('node:worker_threads');
const { Pairlot } = require('pairlot');
const { mulberry32, Harness } = require('./model.cjs');

const TAGS = ['a', 'b', 'c', ''];

function checkedSequence(seed, steps) {
  const rand = mulberry32(seed);
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  const some = () => TAGS.filter(() => rand() < 0.3);
  const harnesses = [0, 1, 2].map((k) => new Harness(`${seed}/${k}`));
  for (let i = 0; i < steps; i++) {
    const h = harnesses[int(0, harnesses.length - 1)];
    const id = String(int(1, 60));
    if (rand() < 0.7) h.match(id, String(int(0, 40)), String(int(-1, 6)), String(int(-6, 1)), some(), some());
    else h.cancel(id);
  }
  harnesses.forEach((h) => h.drain([]));
}

// Pools of about megabytes MiB, kept reachable until the thread ends.
function fill(megabytes) {
  const tag = 'w'.repeat(1024);
  globalThis.keptPools = Array.from({ length: 4 }, () => new Pairlot());
  const perPool = Math.ceil((megabytes * 1024) / 4 / 2.5);
  globalThis.keptPools.forEach((pool) => {
    for (let id = 1; id <= perPool; id++) pool.Match(String(id), String(id), '0', '0', [tag + id], []);
  });
}

module.exports = { checkedSequence, fill };

if (!isMainThread && workerData !== null) {
  const { seed, steps, keepMegabytes } = workerData;
  if (steps > 0) checkedSequence(seed, steps);
  if (keepMegabytes > 0) fill(keepMegabytes);
  parentPort.postMessage('done');
}
