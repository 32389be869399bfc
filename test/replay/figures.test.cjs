'use strict';

// A candidate's figures beyond the counts: waits and gaps of every pairing
// by nearest rank, pairings outside either one's window, the most in care,
// the sweeps, and the timeline of how many were in care.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { replay } = require('../../lib/replay.cjs');
const { header, tempDir, writeRecording } = require('./helpers/fixtures.cjs');

test('the figures of a small replay', async () => {
  const dir = tempDir();
  const join = (t, id, score) => ({ e: 'join', t, id, score });
  const recording = writeRecording(dir, 'traffic.ndjson', [
    header(),
    join(0, 'a', '100'), join(0, 'b', 105), join(100, 'c', 300), join(200, 'd', 330), join(300, 'e', 900),
    { e: 'sweep', t: 1000 },
    join(1500, 'f', 1000),
    { e: 'leave', t: 1800, id: 'e' },
    { e: 'sweep', t: 2000 },
  ]);
  // Waiting 1 s widens the window from 10 to 40: at the first sweep c finds
  // d, 30 above it; d's own window, after 800 ms, is still 10.
  const { candidates: [widening] } = await replay(recording, {
    candidates: { widening: { window: (waitedMs) => ({ range: waitedMs >= 900 ? 40 : 10 }) } },
  });
  assert.deepEqual([widening.paired, widening.left, widening.waiting], [4, 1, 1]);
  assert.deepEqual([...widening.distributions.waitMs], [0, 0, 800, 900]);
  assert.deepEqual([...widening.distributions.gap], [5, 30]);
  assert.deepEqual(widening.waitMs, { p50: 0, p90: 900, p99: 900, max: 900 });
  assert.deepEqual(widening.gap, { p50: 5, p90: 30, p99: 30, max: 30 });
  assert.equal(widening.outsideWindow, 1);
  assert.equal(widening.largestQueue, 3);  // c, d, e, after a and b paired at once
  assert.equal(widening.sweeps.count, 2);
  assert.ok(widening.sweeps.totalMs >= widening.sweeps.maxMs && widening.sweeps.maxMs > 0);
  const { t, inCare } = widening.timeline;
  assert.equal(t.length, 501);
  assert.deepEqual([t[0], t[1], t[500]], [0, 4, 2000]);
  // In care when the clock reaches each time, before what happens then.
  const at = (ms) => inCare[t.indexOf(ms)];
  assert.deepEqual([at(0), at(100), at(104), at(300), at(1000), at(1500), at(1800), at(2000)], [0, 0, 1, 2, 3, 1, 2, 1]);
  fs.rmSync(dir, { recursive: true });
});
