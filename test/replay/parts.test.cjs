'use strict';

// A recording of several parts (a RedisQueue's owners, one header each):
// each part placed on the first one's timeline by its header's clock, and a
// join in a later part of one still in the recorded queue's care taken as
// that participant carried over, not as a second arrival.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { replay } = require('../../lib/replay.cjs');
const { header, tempDir, writeRecording } = require('./helpers/fixtures.cjs');

test('parts are placed by their clocks, and carried-over joins are not arrivals', async () => {
  const dir = tempDir();
  const recording = writeRecording(dir, 'traffic.ndjson', [
    header({}, { clock: 1000, source: 'RedisQueue' }),
    { e: 'join', t: 0, id: 'a', score: 100 },
    { e: 'join', t: 10, id: 'b', score: 500 },
    header({}, { clock: 5000, source: 'RedisQueue' }),
    { e: 'join', t: 0, id: 'a', score: 100, waitedMs: 4000 },
    { e: 'join', t: 0, id: 'b', score: 500, waitedMs: 3990 },
    { e: 'join', t: 100, id: 'c', score: 505 },
  ]);
  const pairsFile = path.join(dir, 'pairs.ndjson');
  const result = await replay(recording, {
    candidates: { narrow: { window: () => ({ range: 10 }) }, wide: { window: () => ({ range: 1000 }) } },
    pairsFile,
  });
  assert.deepEqual({ parts: result.recording.parts, joins: result.recording.joins, durationMs: result.recording.durationMs },
    { parts: 2, joins: 5, durationMs: 4100 });
  const pairs = fs.readFileSync(pairsFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(pairs, [
    { candidate: 'narrow', at: 4100, ids: ['c', 'b'], waitedMs: [0, 4090] },
    // a and b paired at once: their carried-over joins do not bring them back.
    { candidate: 'wide', at: 10, ids: ['b', 'a'], waitedMs: [0, 10] },
  ]);
  const [narrow, wide] = result.candidates;
  assert.deepEqual([narrow.joined, narrow.waiting, wide.joined, wide.waiting], [3, 1, 3, 1]);
  fs.rmSync(dir, { recursive: true });
});
