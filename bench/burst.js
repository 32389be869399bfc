'use strict';

// What a pool keeps of a burst: RSS after GC with the empty pool, after n
// participants joined (ids scrambled over u64, two short tags and one refused
// each), after all of them cancelled, and after the pool itself is dropped.
// Run with --expose-gc, one implementation per process:
//   node --expose-gc bench/burst.js <pairlot|js|base> <size> [--base path]
// Prints the burst in MiB and what stays of it, in per cent, while the
// drained pool lives and after it is gone.

const { Pairlot } = require('..');
const { JsPool } = require('./js-pool');
const { loadBase } = require('./base');
const { scrambled } = require('./workloads');

// RSS after full collections, with pauses between them in which V8's
// background threads finish sweeping and hand the freed pages back.
async function settledRss() {
  for (let i = 0; i < 4; i++) {
    global.gc();
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return process.memoryUsage().rss;
}

async function main() {
  const [name, sizeText] = process.argv.slice(2);
  const size = Number(sizeText);
  const makers = { pairlot: () => new Pairlot(), js: () => new JsPool(), base: () => new (loadBase())() };
  const texts = Array.from({ length: size }, (_, k) => scrambled(k + 1));
  const join = (target) => {
    for (let k = 0; k < size; k++) {
      target.Match(texts[k], String(k * 10), '-1', '0', k % 2 ? ['eu', 'solo'] : ['na', 'duo'], ['sa']);
    }
  };
  // The same calls on a pool that keeps nothing first, so that the heap of
  // the script has grown as far as the burst makes it grow before the empty
  // pool is measured.
  join({ Match: () => ({ self: '0', peer: '0' }) });
  let pool = makers[name]();
  const empty = await settledRss();
  join(pool);
  const full = await settledRss();
  for (let k = 0; k < size; k++) pool.Cancel(texts[k]);
  const drained = await settledRss();
  pool = null;
  const dropped = await settledRss();
  const burst = full - empty;
  console.log(JSON.stringify({
    name,
    size,
    burstMiB: burst / 2 ** 20,
    keptWhileLive: (100 * (drained - empty)) / burst,
    keptAfterDrop: (100 * (dropped - empty)) / burst,
  }));
}

main();
