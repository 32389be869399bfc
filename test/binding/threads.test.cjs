'use strict';

// The module in worker threads: each thread has its own pools, a thread
// that ends frees its pools, and the module can be loaded twice.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { checkedSequence } = require('./helpers/pool-worker.cjs');

const MIB = 2 ** 20;
const workerFile = path.join(__dirname, 'helpers', 'pool-worker.cjs');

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

// Run in a child, so that a failure shows as that child's end rather than
// this file's. Each worker is terminated while inside Match: either spinning
// in a getter of its tags, or anywhere in a busy loop of calls.
const terminations = `
const { Worker } = require('node:worker_threads');
const prelude = "const { Pairlot } = require('pairlot'); const { parentPort } = require('node:worker_threads');"
  + "const pool = new Pairlot(); for (let id = 1; id <= 1000; id++) pool.Match(String(id), String(id), '0', '0', ['t' + id], []);";
const inGetter = prelude + "const tags = []; Object.defineProperty(tags, 0, { get() { parentPort.postMessage('in'); for (;;); } });"
  + "pool.Match('5000', '1', '0', '0', tags, []);";
const busy = prelude + "parentPort.postMessage('in');"
  + "for (let k = 0; ; k++) pool.Match(String(k % 3000 + 1), String(k % 97), '3', '-3', ['a'], ['b']);";
(async () => {
  for (let i = 0; i < 16; i++) {
    const worker = new Worker(i % 2 ? inGetter : busy, { eval: true });
    await new Promise((resolve) => worker.once('message', resolve));
    await new Promise((resolve) => setTimeout(resolve, i));
    await worker.terminate();
  }
  process.stdout.write('survived');
})();
`;

test('a worker terminated in the middle of a call ends alone', () => {
  const child = spawnSync(process.execPath, ['-e', terminations], {
    cwd: path.join(__dirname, '..', '..'), encoding: 'utf8',
  });
  assert.deepEqual({ status: child.status, signal: child.signal, stdout: child.stdout },
    { status: 0, signal: null, stdout: 'survived' }, child.stderr);
});

test('the module loads twice in one thread, each copy working', () => {
  const first = require('pairlot');
  for (const key of Object.keys(require.cache)) {
    if (/pairlot\.node$|lib[\\/]\w+\.cjs$/.test(key)) delete require.cache[key];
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
