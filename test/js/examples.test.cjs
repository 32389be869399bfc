'use strict';

// Each example runs to completion by itself and says what it was meant to.
// The time limit allows for emulation, where the demo runs some 30 times slower.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');

const examples = [
  { file: 'ranked-queue.cjs', says: /paired outside own window +[1-9]\d* \([\d.]+%\) +0 \(0\.00%\) *\n/ },
  { file: 'widening-window.cjs', says: /window \+-(?!10\b)\d+[\s\S]*everyone was paired or gave up/ },
  { file: 'pool-per-queue.cjs', says: /4: ranked eu 1540 +paired with 1\n/ },
  { file: 'several-modes.cjs', says: /^casual: bob with ada\nranked: dee with cy\nranked: 0 waiting\ncasual: 0 waiting\n$/ },
  { file: 'no-rematch.cjs', says: /\n6 different pairs, 0 rematches\n$/ },
  { file: 'score-band-workers.cjs', says: /4 bands, near an edge +\d+ +mean wait/ },
];

test('the examples run and exit 0', async (t) => {
  await Promise.all(examples.map(({ file, says }) => t.test(file, () => new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(__dirname, '..', '..', 'examples', file)], { timeout: 240_000 },
      (err, stdout, stderr) => {
        try {
          assert.ifError(err);
          assert.equal(stderr, '');
          assert.match(stdout, says);
          resolve();
        } catch (failure) {
          reject(failure);
        }
      });
  }))));
});
