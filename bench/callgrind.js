'use strict';

// Runs one workload on pairlot alone, for instruction counts under callgrind:
//   node bench/callgrind.js <workload> <size> <calls> <run|skip> [--class name] [--base path]
// bench/callgrind.sh runs it twice, running the calls and skipping them, and
// divides the difference by <calls>, so generating the calls and filling the
// pool cancel out. The class, Pairlot unless named, is taken from this build
// or from the one at --base.

const pairlot = require('..');
const { makeWorkload, fillFor, run } = require('./workloads');
const { loadBase } = require('./base');

const [workloadName, sizeText, callsText, mode] = process.argv.slice(2);
const size = Number(sizeText);
const count = Number(callsText);
const classAt = process.argv.indexOf('--class');
const className = classAt < 0 ? 'Pairlot' : process.argv[classAt + 1];
const workload = makeWorkload(workloadName, size, count, 20261220);
const Pool = process.argv.includes('--base') ? loadBase(className) : pairlot[className];
const pool = new Pool();
fillFor(pool, size, workload, 20261220);
if (mode === 'run') run(pool, workload.calls, 0, count, new Array(count));
