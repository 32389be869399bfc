'use strict';

// The module in worker threads: each thread has its own pools, a thread
// that ends frees its pools, and the module can be loaded twice.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const { checkedSequence } = require('./pool-worker');

const MIB = 2 ** 20;
const workerFile = path.join(__dirname, 'pool-worker.js');

// Resolves when the worker has posted its message and exited with code 0.
function runWorker(workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerFile, { workerData });
    let done = false;
    worker.once('message', () => { done = true; });
    worker.once('error', reject);
    worker.once('exit', (code) => {
      if (code === 0 && done) resolve();
      else reject(new Error(`worker exited with code ${code} before finishing`));
    });
  });
}

test('workers and the main thread pair independently and agree with the model', async () => {
  const workers = [1, 2, 3, 4, 5, 6].map((seed) => runWorker({ seed, steps: 4000, keepMegabytes: 0 }));
  checkedSequence(99, 4000); // meanwhile, on the main thread
  await Promise.all(workers);
});

test('a worker that ends frees its pools', async () => {
  const lifetime = () => runWorker({ seed: 0, steps: 0, keepMegabytes: 40 });
  await lifetime();
  await lifetime();
  const before = process.memoryUsage.rss();
  for (let i = 0; i < 12; i++) await lifetime();
  const growth = process.memoryUsage.rss() - before;
  // Twelve workers that kept theirs would add some 480 MiB.
  assert.ok(growth < 160 * MIB, `RSS grew by ${(growth / MIB).toFixed(0)} MiB`);
});

test('the module loads twice in one thread, each copy working', () => {
  const first = require('pairlot');
  for (const key of Object.keys(require.cache)) {
    if (/pairlot\.node$|lib[\\/]index\.js$/.test(key)) delete require.cache[key];
  }
  const second = require('pairlot');
  assert.notEqual(second, first);
  const a = new first.Pairlot();
  const b = new second.Pairlot();
  assert.equal(a.Match('1', '10', '0', '0', [], []).peer, '0');
  assert.equal(b.Match('2', '10', '0', '0', [], []).peer, '0');
  assert.equal(a.Match('3', '10', '0', '0', [], []).peer, '1');
  assert.equal(b.Cancel('2'), true);
});
