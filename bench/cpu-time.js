'use strict';

// CPU time (user and system) per call of one build of the addon on one
// workload, in whatever runtime runs this file, for comparing runtimes and C
// libraries on a shared machine, where wall time also counts the time the
// process waited for a core. Prints one JSON line with the least and the
// median ns per call over the timed rounds:
//   <runtime> bench/cpu-time.js <path to pairlot.node or floor.node> <workload> <size>

const path = require('node:path');
const { makeWorkload, fillFor, run } = require('./workloads');

const SEED = 20261220;
const ROUNDS = 9; // timed, after one untimed warm-up round
const CALLS_PER_ROUND = 40000;

const [file, workloadName, sizeText] = process.argv.slice(2);
const addon = require(path.resolve(file));
const Pool = addon.Pairlot || addon.Floor;
const size = Number(sizeText);
const workload = makeWorkload(workloadName, size, CALLS_PER_ROUND * (ROUNDS + 1), SEED);
const pool = new Pool();
fillFor(pool, size, workload, SEED);
const out = new Array(CALLS_PER_ROUND);
run(pool, workload.calls, 0, CALLS_PER_ROUND, out);
const ns = [];
for (let round = 1; round <= ROUNDS; round++) {
  const start = process.cpuUsage();
  run(pool, workload.calls, round * CALLS_PER_ROUND, (round + 1) * CALLS_PER_ROUND, out);
  const { user, system } = process.cpuUsage(start);
  ns.push(((user + system) * 1000) / CALLS_PER_ROUND);
}
ns.sort((a, b) => a - b);
console.log(JSON.stringify({ workload: workloadName, size, min: Math.round(ns[0]), median: Math.round(ns[ROUNDS >> 1]) }));
