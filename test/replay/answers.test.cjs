'use strict';

// What a participant answers in a replay whose proposals are not the
// recording's: its k-th recorded answer at the same delay after its k-th
// proposal, its last past those, the median accept when it was never
// proposed, and, for a proposal that fell through before it answered, the
// kind of its next known answer (else its previous), no sooner than the
// proposal lasted.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { readRecording, ACCEPT, DECLINE, NO_ANSWER } = require('../../lib/replay-answers.cjs');
const { replay } = require('../../lib/replay.cjs');
const { header, tempDir, writeModule, writeRecording } = require('./helpers/fixtures.cjs');

const join = (t, id, score) => ({ e: 'join', t, id, score });
const propose = (t, ids, waitedMs = [0, 0], gap = 0) => ({ e: 'propose', t, ids, waitedMs, gap });
const pair = (t, ids, waitedMs = [0, 0], gap = 0) => ({ e: 'pair', t, ids, waitedMs, gap });
const call = (e, t, id) => ({ e, t, id });
const outcome = (e, t, id, reason) => ({ e, t, id, reason });

// Each join's answers, as [kind, delay] pairs.
function answersByJoin({ joins, tables: { offsets, kinds, delays } }) {
  return Array.from({ length: joins }, (_, k) => Array.from({ length: offsets[k + 1] - offsets[k] },
    (__, i) => [kinds[offsets[k] + i], delays[offsets[k] + i]]));
}

test('the first pass gives each join its answers, those that fell through filled in', async () => {
  const dir = tempDir();
  const file = writeRecording(dir, 'answers.ndjson', [
    header({ acceptMs: 5000 }),
    join(0, 'a', 100), join(0, 'b', 100), propose(0, ['b', 'a']),
    call('accept', 100, 'a'), call('decline', 300, 'b'), outcome('requeue', 300, 'a', 'declined'),
    join(400, 'c', 100), propose(400, ['c', 'a']),
    call('decline', 600, 'c'), outcome('requeue', 600, 'a', 'declined'),      // a had not answered
    join(1000, 'd', 100), propose(1000, ['d', 'a']),
    call('accept', 1700, 'a'), call('accept', 1800, 'd'), pair(1800, ['d', 'a']),
    join(2000, 'e', 100), call('leave', 2500, 'e'),                           // never proposed
    join(3000, 'f', 100), join(3000, 'g', 100), propose(3000, ['g', 'f']),
    call('decline', 3100, 'g'), outcome('requeue', 3100, 'f', 'declined'),    // f never answered
    join(4000, 'x', 100), join(4000, 'y', 100), propose(4000, ['y', 'x']),
    call('pause', 4050, 'y'), outcome('requeue', 4050, 'x', 'declined'),     // each fell through
    join(4100, 'z', 100), propose(4100, ['z', 'x']), call('accept', 4200, 'z'),
    { e: 'sweep', t: 9100 }, outcome('expire', 9100, 'x', 'accept'), outcome('requeue', 9100, 'z', 'timeout'),
    propose(9100, ['z', 'y']),                                                // open when the recording ends
    { e: 'sweep', t: 9600 },
  ]);
  const recording = await readRecording(file);
  // Answered with delays 100, 300, 200, 700, 800, 100 and 100: the median is 200.
  assert.equal(recording.tables.medianDelay, 200);
  assert.deepEqual(answersByJoin(recording), [
    [[ACCEPT, 100], [ACCEPT, 700], [ACCEPT, 700]],   // a: its second takes its third's kind and delay
    [[DECLINE, 300]],                                // b
    [[DECLINE, 200]],                                // c
    [[ACCEPT, 800]],                                 // d
    [],                                              // e
    [[ACCEPT, 200]],                                 // f: no answer of its own, the median
    [[DECLINE, 100]],                                // g
    [[NO_ANSWER, 5000], [NO_ANSWER, 5000]],          // x: its first takes its second's kind
    [[ACCEPT, 200], [ACCEPT, 500]],                  // y: the median, no sooner than the end for the open one
    [[ACCEPT, 100], [ACCEPT, 500]],                  // z: open at the end, its previous answer, as long as it lasted
  ]);
  assert.deepEqual([...recording.tables.lineAnswers].map((i) => (i < 0 ? -1 : recording.tables.kinds[i])),
    [ACCEPT, DECLINE, DECLINE, ACCEPT, ACCEPT, DECLINE, ACCEPT]);
  fs.rmSync(dir, { recursive: true });
});

test('a replay that proposes at other times answers at the recorded delays after its own proposals', async () => {
  const dir = tempDir();
  const file = writeRecording(dir, 'later.ndjson', [
    header({ acceptMs: 5000 }),
    join(0, 'a', 100), join(10, 'b', 100), propose(10, ['b', 'a'], [0, 10]),
    call('accept', 110, 'a'), call('accept', 510, 'b'), pair(510, ['b', 'a'], [0, 10]),
    join(1000, 'c', 200), join(1500, 'd', 200),                              // never proposed
    join(4000, 'g', 500), join(4000, 'h', 500), propose(4000, ['h', 'g']),
    call('accept', 4100, 'g'), call('decline', 4400, 'h'), outcome('requeue', 4400, 'g', 'declined'),
    join(4500, 'i', 520), propose(4500, ['i', 'g'], [0, 500], 20),
    call('accept', 4550, 'g'), call('accept', 4600, 'i'), pair(4600, ['i', 'g'], [0, 500], 20),
    { e: 'sweep', t: 9000 },
  ]);
  // Nobody searches before waiting 2 s, then with a window of 10, and 30 from 2.4 s.
  const candidates = writeModule(dir, 'candidates.mjs', `
export const later = {
  window: (waitedMs) => ({ range: waitedMs >= 2400 ? 30 : waitedMs >= 2000 ? 10 : -1 }),
  sweepIntervalMs: 1000,
};
`);
  const pairsFile = `${dir}/pairs.ndjson`;
  const { candidates: [later] } = await replay(file, { candidates, pairsFile });
  const pairs = fs.readFileSync(pairsFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(pairs, [
    { candidate: 'later', at: 2500, ids: ['a', 'b'], waitedMs: [2000, 1990] },  // proposed at 2000
    { candidate: 'later', at: 3100, ids: ['c', 'd'], waitedMs: [2000, 1500] },  // at the median delay, 100
    // g and h proposed at 6000, h declines at 6400, g searches again at once
    // and answers that second proposal at its second recorded delay.
    { candidate: 'later', at: 6500, ids: ['g', 'i'], waitedMs: [2400, 1900] },
  ]);
  assert.deepEqual({ joined: later.joined, paired: later.paired, left: later.left, proposed: later.proposed },
    { joined: 7, paired: 6, left: 1, proposed: 8 });
  assert.equal(later.sweeps.count, 8);
  fs.rmSync(dir, { recursive: true });
});
