'use strict';

// Bytes per waiting participant of one implementation: RSS after GC with n
// participants waiting minus RSS after GC with the empty pool, divided by n.
// Ids are scrambled over u64. Run with --expose-gc, one implementation per
// process:
//   node --expose-gc bench/memory.js <pairlot|js|base> <size> <tags> [--base path]
// <tags> is what each participant carries:
//   short   two short tags of its own and one short refused tag
//   long    three tags of 20 bytes (two own, one refused) from a set of 30
//   unique  three tags of 20 bytes that no other participant has

const { Pairlot } = require('..');
const { JsPool } = require('./js-pool');
const { loadBase } = require('./base');
const { fill, scrambled } = require('./workloads');

const SHORT_OWN = [['eu', 'solo'], ['na', 'duo'], ['sa', 'solo'], ['as', 'duo'], ['oc', 'solo']];
const SHORT_REFUSED = [['na'], ['sa'], ['as'], ['oc'], ['eu']];
const twenty = (text) => text.padEnd(20, '.');
const LONG = Array.from({ length: 30 }, (_, i) => twenty(`tag-${i}`));

const PROFILES = {
  short: { own: (id) => SHORT_OWN[id % 5], refused: (id) => SHORT_REFUSED[id % 5] },
  long: { own: (id) => [LONG[id % 30], LONG[(id + 7) % 30]], refused: (id) => [LONG[(id + 13) % 30]] },
  unique: { own: (id) => [twenty(`own-a-${id}`), twenty(`own-b-${id}`)], refused: (id) => [twenty(`no-${id}`)] },
};

function settledRss() {
  for (let i = 0; i < 3; i++) global.gc();
  return process.memoryUsage().rss;
}

const [name, sizeText, profileName] = process.argv.slice(2);
const size = Number(sizeText);
const profile = PROFILES[profileName];
if (!profile) throw new Error(`no tag profile ${profileName}`);
const makers = { pairlot: () => new Pairlot(), js: () => new JsPool(), base: () => new (loadBase())() };
const pool = makers[name]();
const before = settledRss();
fill(pool, size, { text: scrambled }, profile.own, profile.refused, 20261220);
const after = settledRss();
console.log(JSON.stringify({ name, size, tags: profileName, bytesPerWaiting: (after - before) / size }));
