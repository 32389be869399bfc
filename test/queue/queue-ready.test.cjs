'use strict';

// The ready check (acceptMs): proposals, accepts, declines and time-outs,
// and who is told of what when a proposal falls through; away participants;
// close(). Beyond what the differential test in queue.test.cjs compares.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Queue } = require('pairlot');

// A queue with a ready check on a fake clock that only manual sweeps drive,
// recording its events by id, and checking after every call that everyone
// joined is accounted for.
function readyQueue(options) {
  const clock = { now: 0 };
  const queue = new Queue({
    window: (waitedMs, p) => ({ range: p.range ?? 10 }), acceptMs: 100, sweepIntervalMs: 0, now: () => clock.now, ...options,
  });
  const events = [];
  queue.on('propose', (a, b, info) => events.push(['propose', a.id, b.id, info]));
  queue.on('pair', (a, b, info) => events.push(['pair', a.id, b.id, info]));
  queue.on('expire', (p, reason) => events.push(['expire', p.id, reason]));
  queue.on('requeue', (p, reason, info) => events.push(['requeue', p.id, reason, info]));
  const taken = () => {
    const { joined, paired, expired, left, waiting, held, away } = queue.stats();
    assert.equal(joined, paired + expired + left + waiting + held + away);
    assert.equal(queue.size, waiting + held + away);
    return events.splice(0);
  };
  return { queue, clock, taken };
}

test('a pairing is proposed and held until both accept, then paired in the order of the proposal', () => {
  const { queue, clock, taken } = readyQueue();
  const a = { id: 'a', score: 1500 };
  queue.join(a);
  clock.now = 30;
  assert.equal(queue.join({ id: 'b', score: 1504 }), a);
  const info = { waitedMs: [0, 30], gap: 4 };
  assert.deepEqual(taken(), [['propose', 'b', 'a', info]]);
  // Held: in the queue's care, found by nobody, joined by nobody else.
  assert.deepEqual([queue.has('a'), queue.get('b')?.id, queue.size], [true, 'b', 2]);
  assert.equal(queue.join({ id: 'c', score: 1500 }), null);
  assert.throws(() => queue.join({ id: 'a', score: 1 }), { code: 'ERR_ALREADY_WAITING' });
  assert.deepEqual(queue.waiting().map((w) => [w.participant.id, w.waitedMs]), [['a', 30], ['b', 0], ['c', 0]]);
  const { waiting, held, proposed, paired } = queue.stats();
  assert.deepEqual({ waiting, held, proposed, paired }, { waiting: 1, held: 2, proposed: 2, paired: 0 });

  for (const [id, accepted] of [['a', true], ['a', false], ['c', false], ['nobody', false]]) {
    assert.equal(queue.accept(id), accepted, id);
  }
  clock.now = 50;
  assert.equal(queue.accept('b'), true);
  const events = taken();
  assert.deepEqual(events, [['pair', 'b', 'a', info]]);
  assert.deepEqual(queue.stats().waitMs, { count: 2, p50: 0, p90: 30, p99: 30 });
  assert.deepEqual([queue.has('a'), queue.has('b'), queue.accept('b'), queue.decline('b')], [false, false, false, false]);
});

test('a decline or a leave of a held participant: the other waits again with its wait and place, and searches at once', () => {
  for (const [how, accepted] of [['decline', false], ['decline', true], ['leave', true]]) {
    const asked = [];
    const { queue, clock, taken } = readyQueue({
      window: (waitedMs, p) => {
        asked.push([p.id, waitedMs]);
        return { range: p.range ?? 10 };
      },
    });
    queue.join({ id: 1, score: 100 });
    clock.now = 10;
    queue.join({ id: 2, score: 105 });
    queue.join({ id: 3, score: 300 });
    clock.now = 20;
    if (accepted) queue.accept(1);
    queue.join({ id: 4, score: 101, range: -1 });   // waits beside 1 without reaching it
    taken();
    asked.length = 0;
    clock.now = 25;
    assert.equal(queue[how](2), true, how);
    assert.equal(queue[how](2), false);
    // 1 is told, then searches at once with its wait from its join, and
    // finds 4; it keeps its place, before those who joined after it.
    assert.deepEqual(asked, [[1, 25]]);
    assert.deepEqual(taken(), [
      ['requeue', 1, how === 'leave' ? 'left' : 'declined', { waitedMs: 25 }],
      ['propose', 1, 4, { waitedMs: [25, 5], gap: 1 }],
    ]);
    assert.deepEqual(queue.waiting().map((w) => w.participant.id), [1, 3, 4]);
    assert.equal(queue.stats().left, 1);
    assert.equal(queue.accept(1), true, 'an accept from before the decline does not carry over');
  }
});

test('at the first sweep after acceptMs, who has not accepted expires and who has waits again', () => {
  // [who accepts, who expires, in the order of the proposal, who waits again]
  const cases = [
    [[], [2, 1], []],
    [[1], [2], [1]],
    [[2], [1], [2]],
  ];
  for (const [accepting, expiring, back] of cases) {
    const { queue, clock, taken } = readyQueue({ maxWaitMs: 50 });
    queue.join({ id: 1, score: 100 });
    queue.join({ id: 2, score: 100 });
    for (const id of accepting) queue.accept(id);
    taken();
    // Held past maxWaitMs, they do not expire by it; the time-out is at acceptMs.
    clock.now = 99;
    assert.equal(queue.sweep(), 0);
    assert.deepEqual(taken(), []);
    clock.now = 100;
    queue.sweep();
    // Those who expire are told first, then those who wait again.
    assert.deepEqual(taken(), [
      ...expiring.map((id) => ['expire', id, 'accept']),
      ...back.map((id) => ['requeue', id, 'timeout', { waitedMs: 100 }]),
    ]);
    assert.deepEqual(queue.waiting().map((w) => [w.participant.id, w.waitedMs]), back.map((id) => [id, 100]));
    assert.deepEqual([queue.stats().expired, queue.stats().held], [expiring.length, 0]);
    // Back to waiting, the wait from the join counts: the next sweep expires it.
    clock.now = 101;
    queue.sweep();
    assert.deepEqual(taken(), back.map((id) => ['expire', id, 'wait']));
  }
});

test('who waits again after a time-out searches at once, within the sweep', () => {
  const { queue, clock, taken } = readyQueue({ mutual: true });
  queue.join({ id: 1, score: 100 });
  queue.join({ id: 2, score: 100 });
  queue.accept(2);
  clock.now = 60;
  queue.join({ id: 3, score: 95 });
  taken();
  clock.now = 100;
  assert.equal(queue.sweep(), 1);
  assert.deepEqual(taken(), [
    ['expire', 1, 'accept'], ['requeue', 2, 'timeout', { waitedMs: 100 }], ['propose', 2, 3, { waitedMs: [100, 40], gap: 5 }],
  ]);
});

test('acceptMs is a positive integer of milliseconds', () => {
  for (const acceptMs of [0, -1, 1.5, '100', NaN, Infinity, null]) {
    assert.throws(() => new Queue({ window: () => ({ range: 0 }), acceptMs }),
      { name: 'RangeError', code: 'ERR_OUT_OF_RANGE', message: /^options\.acceptMs must be a positive integer of milliseconds; got / });
  }
  const queue = new Queue({ window: () => ({ range: 0 }), acceptMs: 1, sweepIntervalMs: 0 });
  assert.equal(queue.join({ id: 1, score: 1 }), null);
});

test('away: a paused participant keeps its place and wait, is found by nobody, and expires after awayMs', () => {
  const { queue, clock, taken } = readyQueue({ awayMs: 50, maxWaitMs: 200 });
  queue.join({ id: 1, score: 100 });
  clock.now = 10;
  assert.equal(queue.pause(1), true);
  assert.equal(queue.pause(1), false);
  assert.equal(queue.join({ id: 2, score: 100 }), null, 'an away participant is found by nobody');
  assert.deepEqual(queue.status(1), { state: 'away', waitedMs: 10, partner: null, accepted: false, partnerAccepted: false });
  assert.deepEqual([queue.stats().away, queue.stats().waiting, queue.stats().longestWaitMs], [1, 1, 0]);
  assert.equal(queue.sweep(), 0, 'nor searches in a sweep');
  // Back, it searches at once with the window of its whole wait, and keeps its place.
  clock.now = 40;
  assert.equal(queue.resume(1), true);
  assert.equal(queue.resume(1), false);
  assert.deepEqual(taken(), [['propose', 1, 2, { waitedMs: [40, 30], gap: 0 }]]);
  assert.deepEqual(queue.status(2), { state: 'held', waitedMs: 30, partner: queue.get(1), accepted: false, partnerAccepted: false });
  queue.accept(1);
  assert.deepEqual([queue.status(2).partnerAccepted, queue.status(1).accepted], [true, true]);
  // A held one that goes away drops out of its proposal and stays, away; its partner is told.
  assert.equal(queue.pause(2), true);
  assert.deepEqual(taken(), [['requeue', 1, 'declined', { waitedMs: 40 }]]);
  assert.deepEqual([queue.status(1).state, queue.status(2).state], ['waiting', 'away']);
  clock.now = 89;
  queue.sweep();
  assert.deepEqual(taken(), []);
  clock.now = 90;
  queue.sweep();
  assert.deepEqual(taken(), [['expire', 2, 'away']]);
  // Restored away, as after a restart; maxWaitMs still applies to it, first.
  queue.join({ id: 3, score: 100 }, { waitedMs: 150, away: true });
  assert.deepEqual(taken(), []);
  assert.equal(queue.status(3).state, 'away');
  clock.now = 140;
  queue.sweep();
  assert.deepEqual(taken(), [['expire', 3, 'wait']]);
});

test('a held participant joining again is told it is held; after close() nothing changes', () => {
  const { queue, taken } = readyQueue();
  queue.join({ id: 1, score: 100 });
  queue.join({ id: 2, score: 100 });
  taken();
  assert.throws(() => queue.join({ id: 1, score: 5 }), { code: 'ERR_ALREADY_WAITING', message: 'participant 1 is already held' });
  queue.join({ id: 3, score: 900 });
  queue.close();
  const before = queue.waiting();
  for (const call of [() => queue.join({ id: 4, score: 1 }), () => queue.leave(3), () => queue.accept(1),
    () => queue.decline(1), () => queue.pause(3), () => queue.resume(3)]) {
    assert.throws(call, { code: 'ERR_QUEUE_CLOSED' });
  }
  assert.deepEqual(queue.waiting(), before);
  assert.deepEqual([queue.stats().held, queue.stats().waiting, queue.status(3).state], [2, 1, 'waiting']);
});

test('waiting() gives every wait as of one moment', () => {
  let reads = 0;
  const queue = new Queue({ window: () => ({ range: -1 }), sweepIntervalMs: 0, now: () => ++reads * 1000 });
  for (let id = 1; id <= 3; id++) queue.join({ id, score: id });
  reads = 10;
  assert.deepEqual(queue.waiting().map((w) => w.waitedMs), [10000, 9000, 8000]);
  assert.equal(reads, 11);
});
