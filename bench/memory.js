'use strict';

// Bytes per waiting participant of one implementation: RSS after GC with n
// participants waiting (two short tags each) minus RSS after GC with the
// empty pool. Run with --expose-gc, one implementation per process:
//   node --expose-gc bench/memory.js <pairlot|js> <size>

const { Pairlot } = require('..');
const { JsPool } = require('./js-pool');
const { fillFor, ownTags } = require('./workloads');

function settledRss() {
  for (let i = 0; i < 3; i++) global.gc();
  return process.memoryUsage().rss;
}

const [name, sizeText] = process.argv.slice(2);
const size = Number(sizeText);
const pool = name === 'pairlot' ? new Pairlot() : new JsPool();
const before = settledRss();
fillFor(pool, size, { fillTags: ownTags }, 20261220);
const after = settledRss();
console.log(JSON.stringify({ name, size, bytesPerWaiting: (after - before) / size }));
