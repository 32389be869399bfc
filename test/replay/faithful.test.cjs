'use strict';

// A replay with the recorded options is exact: a live queue's traffic,
// recorded and replayed, gives the same pairings in the same order with the
// same waits, and the same counts.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { replay } = require('../../lib/replay.cjs');
const { liveRun } = require('./helpers/live.cjs');

const WINDOW = path.join(__dirname, 'helpers', 'window.cjs');

function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-replay-'));
}

// A candidates module whose one candidate takes every option from the
// recording's header.
function recordedCandidate(dir) {
  const file = path.join(dir, 'candidates.mjs');
  fs.writeFileSync(file, `import { createRequire } from 'node:module';
const { window } = createRequire(import.meta.url)(${JSON.stringify(WINDOW)});
export const recorded = { window };
`);
  return file;
}

const MODES = [
  { name: 'plain', options: { maxWaitMs: 6000 } },
  { name: 'mutual', options: { mutual: true, maxWaitMs: 6000, awayMs: 3000 } },
  { name: 'plain, ready check', options: { acceptMs: 1500, maxWaitMs: 8000 } },
  { name: 'mutual, ready check', options: { mutual: true, acceptMs: 1500, awayMs: 2500 } },
];

for (const { name, options } of MODES) {
  test(`a replay with the recorded options repeats the live queue: ${name}`, async () => {
    const dir = tempDir();
    const candidates = recordedCandidate(dir);
    for (const seed of [1, 2, 3]) {
      const recording = path.join(dir, `traffic-${seed}.ndjson`);
      const pairsFile = path.join(dir, `pairs-${seed}.ndjson`);
      const live = await liveRun(recording, { seed, ...options });
      const result = await replay(recording, { candidates, pairsFile });
      const replayed = fs.readFileSync(pairsFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
      assert.ok(live.pairs.length > 50, `seed ${seed}: the live queue paired ${live.pairs.length / 2}`);
      assert.deepEqual(replayed.map(({ at, ids, waitedMs }) => ({ at, ids, waitedMs })), live.pairs, `seed ${seed}`);
      assert.ok(replayed.every((pair) => pair.candidate === 'recorded'));
      assert.equal(live.stats.recordDropped, 0);
      const [counts] = result.candidates;
      for (const key of ['joined', 'paired', 'expired', 'left', 'waiting', 'held', 'away', 'proposed']) {
        assert.equal(counts[key], live.stats[key], `seed ${seed}: ${key}`);
      }
    }
    fs.rmSync(dir, { recursive: true });
  });
}
