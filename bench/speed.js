'use strict';

// One size and one workload, every implementation in this process on the
// same calls, round by round in turn. Prints one JSON line:
//   {workload, size, calls, ns: {pairlot, js, floor, base}} with the median
// ns per call over the timed rounds. Usage:
//   node bench/speed.js <workload> <size> <implementations,...> [--base path]
// The implementation "base" is pairlot loaded from the addon at path, another
// build, so that two versions are timed side by side on the same calls.

const path = require('node:path');
const { Pairlot } = require('..');
const { JsPool } = require('./js-pool');
const { makeWorkload, fillFor, run, MATCH } = require('./workloads');
const { loadBase } = require('./base');

const FLOOR = path.join(__dirname, 'floor', 'build', 'Release', 'floor.node');
const SEED = 20261220;
const ROUNDS = 7; // timed, after one untimed warm-up round
const CALLS_PER_ROUND = { steady: 40000, distinct: 40000, crowded: 5000, widening: 40000 };

const makers = {
  pairlot: () => new Pairlot(),
  base: () => new (loadBase())(),
  js: () => new JsPool(),
  floor: () => new (require(FLOOR).Floor)(),
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function sameResults(a, b, calls, begin) {
  for (let i = 0; i < a.length; i++) {
    const same = calls.kinds[begin + i] === MATCH
      ? a[i].self === b[i].self && a[i].peer === b[i].peer
      : a[i] === b[i];
    if (!same) return i;
  }
  return -1;
}

function main() {
  const [workloadName, sizeText, implText] = process.argv.slice(2);
  const size = Number(sizeText);
  const names = implText.split(',');
  const perRound = CALLS_PER_ROUND[workloadName.replace(/-random$/, '')];
  const workload = makeWorkload(workloadName, size, perRound * (ROUNDS + 1), SEED);
  const pools = names.map((name) => {
    const pool = makers[name]();
    fillFor(pool, size, workload, SEED);
    return pool;
  });

  const times = names.map(() => []);
  const results = names.map(() => new Array(perRound));
  const scratch = new Array(perRound);
  for (let round = 0; round <= ROUNDS; round++) {
    const begin = round * perRound;
    const end = begin + perRound;
    names.forEach((name, k) => {
      const start = process.hrtime.bigint();
      run(pools[k], workload.calls, begin, end, results[k]);
      const elapsed = Number(process.hrtime.bigint() - start);
      if (round > 0) times[k].push(elapsed / perRound);
      if (workload.cleanup) run(pools[k], workload.cleanup, begin, end, scratch);
    });
    const p = names.indexOf('pairlot');
    const j = names.indexOf('js');
    if (p >= 0 && j >= 0) {
      const at = sameResults(results[p], results[j], workload.calls, begin);
      if (at >= 0) {
        throw new Error(`pairlot and the JS pool differ at call ${begin + at} of ${workloadName} ${size}`);
      }
    }
  }
  const ns = {};
  names.forEach((name, k) => { ns[name] = median(times[k]); });
  const paired = results[0].filter((r) => typeof r === 'object' && r.peer !== '0').length;
  console.log(JSON.stringify({ workload: workloadName, size, calls: perRound, paired, ns }));
}

main();
