'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Queue } = require('pairlot');
const { seededRandom } = require('../../examples/seeded-random.cjs');
const { ModelQueue, toWindow, fits } = require('./queue-model.cjs');

const TAGS = ['eu', 'na', 'voice'];
// The class and code of each kind of refusal.
const TYPE = [TypeError, 'ERR_INVALID_ARG_TYPE'];
const VALUE = [TypeError, 'ERR_INVALID_ARG_VALUE'];
const RANGE = [RangeError, 'ERR_OUT_OF_RANGE'];

// A queue on a fake clock that only manual sweeps drive.
function manualQueue(options) {
  const clock = { now: 0 };
  const queue = new Queue({ sweepIntervalMs: 0, now: () => clock.now, ...options });
  return { queue, clock };
}

// Nearest-rank percentiles of the latest 1024 waits, as stats() gives them.
function recentWaits(waits) {
  const sorted = waits.slice(-1024).sort((a, b) => a - b);
  const at = (p) => (sorted.length === 0 ? 0 : sorted[Math.ceil(p * sorted.length) - 1]);
  return { count: sorted.length, p50: at(0.5), p90: at(0.9), p99: at(0.99) };
}

// Random joins, leaves, sweeps and clock steps on the queue and the model,
// compared call by call and event by event, with listeners that join again
// some of those paired or expired.
function runDifferential(seed, options) {
  const { random } = seededRandom(seed);
  const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  const forms = [(n) => n, (n) => BigInt(n), (n) => String(n), (n) => `00${n}`];
  // Signed window values, also as text with leading zeros ('-007', '-00').
  const padded = (v) => `${v < 0 || Object.is(v, -0) ? '-' : ''}00${Math.abs(v)}`;
  const windowForms = [(v) => v, (v) => BigInt(v), (v) => String(v), padded];
  // lowerLimit for a range: the default, lopsided either way, 0 or positive.
  const lowers = {
    default: () => undefined,
    half: (range) => -Math.floor(range / 2),
    wider: (range) => -range - 3,
    zero: () => 0,
    positive: () => 2,
  };

  // Each participant widens or narrows on a schedule of its own; its window
  // comes back in a form of its own, sometimes admitting nobody.
  const window = (waitedMs, p) => {
    const range = p.base + p.grow * Math.floor(waitedMs / 10);
    const lowerLimit = lowers[p.lower](range);
    return { range: p.form(range), lowerLimit: lowerLimit === undefined ? undefined : p.form(lowerLimit) };
  };
  const lastWindow = new Map();
  const { queue, clock } = manualQueue({
    ...options,
    window: (waitedMs, p) => {
      const w = window(waitedMs, p);
      lastWindow.set(p, toWindow(w));
      return w;
    },
  });
  const joined = [];
  const joinedAt = new Map();
  const newParticipant = (n, rejoins) => ({
    id: pick(forms)(n),
    score: pick(forms)(int(0, 60)),
    tags: [pick(TAGS)],
    blockedTags: random() < 0.2 ? [pick(TAGS)] : undefined,
    base: int(-1, 3),
    grow: int(-2, 4),
    lower: pick(Object.keys(lowers)),
    form: pick(windowForms),
    rejoins,
  });
  // A listener joins a new participant under the id of one paired or
  // expired that has rejoins left; the model's listener joins the same one.
  const rejoined = new Map(); // participant -> [its successor, the queue's join result]
  const rejoin = (p) => {
    if (p.rejoins === 0) return;
    const next = newParticipant(Number(p.id), p.rejoins - 1);
    joined.push(next);
    joinedAt.set(next, clock.now);
    rejoined.set(p, [next, queue.join(next)]);
  };
  const model = new ModelQueue({ ...options, window }, ([kind, a, b]) => {
    for (const p of kind === 'sweep' ? [] : [a, b]) {
      const [next, result] = rejoined.get(p) ?? [];
      if (next !== undefined) assert.equal(model.join(next, clock.now), result, `participant ${p.id} joined again`);
    }
  });
  const seen = [];
  queue.on('pair', (a, b) => {
    seen.push(['pair', a, b]);
    rejoin(a);
    rejoin(b);
  });
  queue.on('expire', (p) => {
    seen.push(['expire', p]);
    rejoin(p);
  });
  queue.on('sweep', (pairs) => seen.push(['sweep', pairs]));

  const fate = new Map(); // participant -> 'paired' | 'expired' | 'left'
  const waits = [];
  const settle = (p, how) => {
    assert.equal(fate.get(p), undefined, `participant ${p.id} was ${fate.get(p)} before it was ${how}`);
    fate.set(p, how);
  };
  const checkEvents = () => {
    assert.deepEqual(seen, model.events);
    for (const [kind, a, b] of seen) {
      if (kind === 'expire') settle(a, 'expired');
      if (kind !== 'pair') continue;
      settle(a, 'paired');
      settle(b, 'paired');
      waits.push(clock.now - joinedAt.get(a), clock.now - joinedAt.get(b));
      const d = BigInt(b.score) - BigInt(a.score);
      assert.ok(fits(d, lastWindow.get(a)), `${b.id} is outside the window of ${a.id}, whose search found it`);
      if (options.mutual) assert.ok(fits(-d, lastWindow.get(b)), `${a.id} is outside the window of ${b.id}`);
    }
    seen.length = 0;
    model.events.length = 0;
  };
  const count = (how) => [...fate.values()].filter((f) => f === how).length;

  for (let step = 0; step < 400; step++) {
    const r = random();
    if (r < 0.45 && model.waiting.length < 60) {
      const n = int(1, 80);
      const p = newParticipant(n, random() < 0.2 ? int(1, 2) : 0);
      if (model.waiting.some((s) => s.id === BigInt(n))) {
        assert.throws(() => queue.join(p), { code: 'ERR_ALREADY_WAITING' });
      } else {
        joined.push(p);
        joinedAt.set(p, clock.now);
        const partner = queue.join(p);
        assert.equal(partner, model.join(p, clock.now));
      }
    } else if (r < 0.6) {
      const n = model.waiting.length > 0 && random() < 0.8 ? pick(model.waiting).id : BigInt(int(1, 80));
      const waiting = model.waiting.find((s) => s.id === n)?.participant;
      const id = pick(forms)(Number(n));
      assert.equal(queue.get(id), waiting);
      assert.equal(queue.leave(id), model.leave(n));
      if (waiting !== undefined) settle(waiting, 'left');
    } else if (r < 0.8) {
      clock.now += int(0, 15);
    } else {
      assert.equal(queue.sweep(), model.sweep(clock.now));
    }
    checkEvents();
    assert.deepEqual(queue.stats(), {
      waiting: model.waiting.length,
      longestWaitMs: model.waiting.length === 0 ? 0 : clock.now - model.waiting[0].joinedAt,
      joined: joined.length,
      paired: count('paired'),
      expired: count('expired'),
      left: count('left'),
      waitMs: recentWaits(waits),
    });
  }
  for (const p of joined) {
    const waiting = model.waiting.some((s) => s.participant === p);
    assert.equal(fate.has(p), !waiting, `participant ${p.id} is lost`);
    assert.equal(queue.get(p.id) === p, waiting);
  }
  return { fate, rejoined: rejoined.size };
}

test('random joins, leaves and sweeps agree with the model', async (t) => {
  const variants = [
    { name: 'searcher window', options: {} },
    { name: 'with expiry', options: { maxWaitMs: 40 } },
    { name: 'mutual', options: { mutual: true } },
    { name: 'mutual, with expiry', options: { mutual: true, maxWaitMs: 60 } },
  ];
  for (const { name, options } of variants) {
    await t.test(name, () => {
      const outcomes = { paired: 0, expired: 0, left: 0, rejoined: 0 };
      for (let seed = 1; seed <= 20; seed++) {
        const { fate, rejoined } = runDifferential(seed, options);
        for (const how of fate.values()) outcomes[how]++;
        outcomes.rejoined += rejoined;
      }
      assert.ok(outcomes.paired > 100, `only ${outcomes.paired} paired`);
      assert.ok(outcomes.rejoined > 50, `only ${outcomes.rejoined} joined again from a listener`);
      if (options.maxWaitMs !== undefined) assert.ok(outcomes.expired > 10, `only ${outcomes.expired} expired`);
    });
  }
});

test('a long waiter with a wide window pairs a narrow newcomer only without mutual', () => {
  const window = (waitedMs, p) => ({ range: p.narrow ? 5 : 100 });
  for (const mutual of [false, true]) {
    const { queue } = manualQueue({ window, mutual });
    queue.join({ id: 1, score: 1000 });
    const newcomer = { id: 2, score: 1050, narrow: true };
    assert.equal(queue.join(newcomer), null);
    assert.equal(queue.sweep(), mutual ? 0 : 1, `mutual: ${mutual}`);
    assert.equal(queue.has(2), mutual);
  }
});

test('mutual windows are taken exactly as window() gives them', () => {
  // [waiting's window, newcomer's window, newcomer's score minus waiting's, pairs]
  const cases = [
    [{ range: 400 }, { range: 400 }, 300, true],           // no rounding down to a step
    [{ range: 400 }, { range: 400 }, 401, false],
    [{ range: 300, lowerLimit: 0 }, { range: 300, lowerLimit: -300 }, 300, true],  // each asymmetric
    [{ range: 300, lowerLimit: 0 }, { range: 300, lowerLimit: -299 }, 300, false],
    [{ range: 300, lowerLimit: 0 }, { range: 300, lowerLimit: -300 }, -300, false],
    [{ range: 300, lowerLimit: 1 }, { range: 300 }, 0, true],   // a positive lowerLimit counts as 0
    [{ range: 300, lowerLimit: 1 }, { range: 300 }, -1, false],
    [{ range: -1 }, { range: 10 }, 0, false],              // a negative range admits nobody
    [{ range: 10 }, { range: -1 }, 0, false],
  ];
  for (const [kept, searching, d, pairs] of cases) {
    const { queue } = manualQueue({ mutual: true, window: (waitedMs, p) => p.window });
    queue.join({ id: 1, score: 1000, window: kept });
    const partner = queue.join({ id: 2, score: 1000 + d, window: searching });
    assert.equal(partner !== null, pairs, JSON.stringify([kept, searching, d]));
  }
});

test('with mutual windows, a waiting participant is judged by the window of its latest search', () => {
  const { queue, clock } = manualQueue({
    mutual: true,
    window: (waitedMs, p) => ({ range: p.ranges[Math.min(waitedMs, p.ranges.length - 1)] }),
  });
  queue.join({ id: 1, score: 100, ranges: [50, 5] });
  clock.now = 1;
  assert.equal(queue.sweep(), 0);                                    // 1 narrows to 5
  assert.equal(queue.join({ id: 2, score: 110, ranges: [20] }), null); // inside 50, not 5
  assert.equal(queue.join({ id: 3, score: 104, ranges: [20] })?.id, 1);
  queue.join({ id: 4, score: 140, ranges: [-1, 40] });
  clock.now = 2;
  // 4 widens to 40 and reaches 2, 30 below, but 2's window is 20.
  assert.equal(queue.sweep(), 0);
  assert.deepEqual([queue.has(2), queue.has(4)], [true, true]);
});

test('7, 7n, "7" and "007" are one id', () => {
  const { queue } = manualQueue({ window: () => ({ range: -1 }) });
  const p = { id: '007', score: 1 };
  queue.join(p);
  for (const id of [7, 7n, '7', '007']) {
    assert.equal(queue.has(id), true);
    assert.equal(queue.get(id), p);
    assert.throws(() => queue.join({ id, score: 2 }),
      { name: 'Error', code: 'ERR_ALREADY_WAITING', message: 'participant 7 is already waiting' });
  }
  assert.equal(queue.size, 1);
  assert.equal(queue.leave(7n), true);
  assert.equal(queue.leave('7'), false);
  assert.equal(queue.join({ id: 7, score: 1 }), null);
});

test('ids and windows are read exactly, whatever their leading zeros', () => {
  const ids = [
    ['000000000000000000007', '7'],
    ['0000000000000000000000018446744073709551615', '18446744073709551615'],
    ['09007199254740993', '9007199254740993'],
    [18446744073709551615n, '18446744073709551615'],
    [Number.MAX_SAFE_INTEGER, '9007199254740991'],
  ];
  for (const [id, canonical] of ids) assert.equal(Queue.canonicalId(id), canonical);
  assert.throws(() => Queue.canonicalId('0018446744073709551616'), { code: 'ERR_OUT_OF_RANGE' });

  // A score difference of 2^53 + 1 fits a window of exactly that, and not one less;
  // lowerLimit bounds a partner that scores lower.
  const far = '9007199254740993';
  const windows = [
    [{ range: '09007199254740993' }, 'above', true],
    [{ range: '009007199254740992' }, 'above', false],
    [{ range: '9007199254740993' }, 'above', true],
    [{ range: '09007199254740993', lowerLimit: '-09007199254740993' }, 'below', true],
    [{ range: '09007199254740993', lowerLimit: '-09007199254740992' }, 'below', false],
    [{ range: '-09007199254740993' }, 'above', false],
  ];
  for (const [window, partner, pairs] of windows) {
    let result = { range: -1 };
    const { queue } = manualQueue({ window: () => result });
    queue.join({ id: 1, score: partner === 'above' ? far : '0' });
    result = window;
    assert.equal(queue.join({ id: 2, score: partner === 'above' ? '0' : far }) !== null, pairs, JSON.stringify(window));
  }
});

test('rejected calls throw an error that names the field and the problem, and change nothing', () => {
  const badIds = [
    ['-5', VALUE, 'has a sign'],
    ['+5', VALUE, 'has a sign'],
    [' 5', VALUE, 'has white space'],
    ['5\n', VALUE, 'has white space'],
    ['1.9', VALUE, 'has a fraction'],
    ['1e+21', VALUE, 'has an exponent'],
    ['1abc', VALUE, 'has trailing text'],
    ['', VALUE, 'is empty'],
    ['abc', VALUE, 'is not a decimal number'],
    ['18446744073709551616', RANGE, 'is more than 2^64 - 1'],
    [2n ** 64n, RANGE, 'is more than 2^64 - 1'],
    [-1n, RANGE, 'is negative'],
    [-5, RANGE, 'is negative'],
    [1.5, RANGE, 'has a fraction'],
    [2 ** 53, RANGE, 'is an unsafe number'],
    [1e21, RANGE, 'is an unsafe number'],
    [NaN, RANGE, 'is not finite'],
    [{}, TYPE, 'must be a decimal string, a bigint or a non-negative safe integer; got an object'],
    [undefined, TYPE, 'must be a decimal string, a bigint or a non-negative safe integer; got undefined'],
  ];
  const badWindows = [
    [{ range: '1.5' }, VALUE, 'window().range has a fraction'],
    [{ range: '+5' }, VALUE, 'window().range has a sign'],
    [{ range: 2n ** 63n }, RANGE, 'window().range is outside signed 64 bits'],
    [{ range: 5, lowerLimit: '-9223372036854775809' }, RANGE, 'window().lowerLimit is outside signed 64 bits'],
    [{ range: 5, lowerLimit: -0.5 }, RANGE, 'window().lowerLimit has a fraction'],
    [{ lowerLimit: 5 }, TYPE, 'window().range must be a decimal string, a bigint or a safe integer'],
    // Only a lowerLimit left out, or undefined, is the default.
    [{ range: 5, lowerLimit: null }, TYPE, 'window().lowerLimit must be a decimal string, a bigint or a safe integer; got null'],
    [50, TYPE, 'window() must return { range, lowerLimit }; got 50'],
  ];
  let windowResult;
  const { queue } = manualQueue({ window: () => windowResult });
  const waiting = { id: 1, score: 100, tags: ['eu'] };
  windowResult = { range: -1 };
  queue.join(waiting);

  const cases = [
    ...badIds.map(([id, type, problem]) => [`participant.id ${problem}`, () => queue.join({ id, score: 100 }), type]),
    ...badIds.map(([score, type, problem]) => [`participant.score ${problem}`, () => queue.join({ id: 2, score }), type]),
    ...badIds.flatMap(([id, type, problem]) => ['has', 'get', 'leave'].map((method) => [
      `id ${problem}`, () => queue[method](id), type])),
    ...badIds.map(([id, type, problem]) => [`id ${problem}`, () => Queue.canonicalId(id), type]),
    ['participant.id is 0; ids start at 1', () => queue.join({ id: '000', score: 100 }), RANGE],
    ['id is 0', () => queue.leave(0n), RANGE],
    ['participant must be an object; got null', () => queue.join(null), TYPE],
    ['participant.tags must be an array of strings; got "eu"', () => queue.join({ id: 2, score: 100, tags: 'eu' }), TYPE],
    ['participant.tags[0] must be a string; got 5', () => queue.join({ id: 2, score: 100, tags: [5] }), TYPE],
    ['participant.blockedTags[1] must be a string; got an array',
      () => queue.join({ id: 2, score: 100, blockedTags: ['eu', ['na']] }), TYPE],
    ...badWindows.map(([result, type, message]) => [message, () => {
      windowResult = result;
      queue.join({ id: 2, score: 100 });
    }, type]),
    ['participant 1 is already waiting', () => queue.join({ id: '01', score: 100 }), [Error, 'ERR_ALREADY_WAITING']],
  ];
  for (const [message, call, [type, code]] of cases) {
    assert.throws(call, (err) => err.constructor === type && err.code === code && err.message.startsWith(message),
      `expected ${type.name} ${code}: ${message}`);
  }
  assert.equal(queue.size, 1);
  assert.equal(queue.get(1), waiting);
  // The pool too is as it was: participant 1 is found by a newcomer.
  windowResult = { range: 0 };
  const partner = { id: 2, score: 100, tags: ['eu'] };
  assert.equal(queue.join(partner), waiting);
});

test('the options are checked', () => {
  const window = () => ({ range: 0 });
  const cases = [
    [undefined, TYPE, 'options must be an object; got undefined'],
    [{}, TYPE, 'options.window must be a function; got undefined'],
    [{ window, now: 5 }, TYPE, 'options.now must be a function; got 5'],
    [{ window, sweepIntervalMs: -1 }, RANGE, 'options.sweepIntervalMs must be a number of milliseconds'],
    [{ window, sweepIntervalMs: Infinity }, RANGE, 'options.sweepIntervalMs must be finite'],
    [{ window, maxWaitMs: '10' }, RANGE, 'options.maxWaitMs must be a number of milliseconds'],
    [{ window, mutual: 1 }, TYPE, 'options.mutual must be a boolean; got 1'],
    [{ window, mutual: true, steps: [0, 5] }, VALUE, 'options.steps is not an option of Queue'],
    [{ window, sweepIntervalMS: 5 }, VALUE, 'options.sweepIntervalMS is not an option of Queue'],
  ];
  for (const [options, [type, code], message] of cases) {
    assert.throws(() => new Queue(options),
      (err) => err.constructor === type && err.code === code && err.message.startsWith(message), message);
  }
});

test('an expired participant has left before the event, and may join again', () => {
  const { queue, clock } = manualQueue({ window: () => ({ range: -1 }), maxWaitMs: 100 });
  const old = { id: 1, score: 5 };
  queue.join(old);
  clock.now = 60;
  queue.join({ id: 2, score: 5 });
  clock.now = 100;
  const expired = [];
  queue.on('expire', (p) => {
    expired.push(p);
    assert.equal(queue.has(p.id), false);
    assert.equal(queue.join({ id: p.id, score: 5 }), null);
  });
  assert.equal(queue.sweep(), 0);
  assert.deepEqual(expired, [old]);
  assert.equal(queue.size, 2);
});

test('a throwing listener leaves the queue consistent', () => {
  const { queue } = manualQueue({ window: () => ({ range: 10 }) });
  queue.on('pair', () => {
    throw new Error('listener failed');
  });
  queue.join({ id: 1, score: 100 });
  assert.throws(() => queue.join({ id: 2, score: 100 }), { message: 'listener failed' });
  assert.deepEqual([queue.size, queue.has(1)], [0, false]);

  const { queue: queueAgain, clock } = manualQueue({ window: (waitedMs) => ({ range: waitedMs > 0 ? 0 : -1 }) });
  for (let id = 1; id <= 4; id++) queueAgain.join({ id, score: id > 2 ? 200 : 100 });
  let failures = 1;
  queueAgain.on('pair', () => {
    if (failures-- > 0) throw new Error('listener failed');
  });
  clock.now = 1;
  // The first pair is made, then the error ends the sweep; the next one goes on.
  assert.throws(() => queueAgain.sweep(), { message: 'listener failed' });
  assert.deepEqual([queueAgain.has(1), queueAgain.has(2), queueAgain.size], [false, false, 2]);
  assert.equal(queueAgain.sweep(), 1);
  assert.equal(queueAgain.size, 0);
});

test('a listener or window() that throws in a timed sweep is an uncaught exception, and the sweep goes on', () => {
  // Six waiting in three pairs of equal score; the first search or pairing of the sweep throws.
  // When window() throws, participant 1 keeps the window of its join, which
  // its mutual partner needs to fit: 1 and 2 stay.
  const cases = [
    ['listener', false, '1 3 3 0'],
    ['window', true, '1 2 2 2'],
  ];
  for (const [thrower, mutual, expected] of cases) {
    const run = spawnSync(process.execPath, ['-e', `
      const { Queue } = require('pairlot');
      let clock = 0;
      let thrown = 0;
      let failures = 1;
      const fail = () => {
        if (failures-- > 0) throw new Error('${thrower} failed');
      };
      process.on('uncaughtException', () => thrown++);
      const alive = setInterval(() => {}, 1000);
      const queue = new Queue({
        window: (waitedMs) => {
          if (waitedMs > 0 && '${thrower}' === 'window') fail();
          return { range: waitedMs > 0 ? 0 : -1 };
        },
        sweepIntervalMs: 1,
        mutual: ${mutual},
        now: () => clock,
      });
      for (let id = 1; id <= 6; id++) queue.join({ id, score: Math.ceil(id / 2) });
      clock = 1;
      let pairs = 0;
      queue.on('pair', () => {
        pairs++;
        if ('${thrower}' === 'listener') fail();
      });
      queue.once('sweep', (made) => {
        queue.close();
        clearInterval(alive);
        console.log(thrown, pairs, made, queue.size);
      });`], { encoding: 'utf8', timeout: 10_000 });
    assert.equal(run.stdout, `${expected}\n`, `${thrower}: ${run.stderr}`);
  }
});

test('window() may call back into the queue: nobody searches after leaving, and an id waits once', () => {
  let queue;
  let clock;
  ({ queue, clock } = manualQueue({
    window: (waitedMs, p) => {
      if (waitedMs > 0 && p.id === 1) queue.leave(1);
      if (p.joinsTwice && waitedMs === 0) queue.join({ id: 3, score: 100 });
      return { range: waitedMs > 0 ? 100 : -1 };
    },
  }));
  queue.join({ id: 1, score: 100 });
  queue.join({ id: 2, score: 100 });
  assert.throws(() => queue.join({ id: 3, score: 100, joinsTwice: true }), { code: 'ERR_ALREADY_WAITING' });
  assert.equal(queue.size, 3); // 1, 2 and the inner 3
  clock.now = 1;
  assert.equal(queue.sweep(), 1);
  assert.deepEqual([queue.has(1), queue.has(2), queue.has(3)], [false, false, false]);
});

test('a timed sweep yields between slices and stays right amid joins and leaves', async () => {
  const { random } = seededRandom(7);
  const clock = { now: 0 };
  let joining = false;
  const queue = new Queue({
    // Nobody pairs on arrival; in a sweep, neighbours one apart do.
    window: (waitedMs, p) => {
      if (joining) return { range: -1 };
      check(p);
      return { range: 1 };
    },
    sweepIntervalMs: 5,
    sweepSliceMs: 0,
    now: () => clock.now,
  });
  const waiting = new Set();
  const joinedInSweep = new Map();
  const searchedInSweep = [];
  let sweeps = 0;
  let sweeping = false;
  let opsDuringSweep = 0;
  let nextId = 1;

  function check(p) {
    sweeping = true;
    assert.ok(waiting.has(p), `participant ${p.id} searched after it left or paired`);
    assert.notEqual(joinedInSweep.get(p), sweeps, `participant ${p.id} searched in the sweep it joined during`);
    searchedInSweep.push(p.id);
  }
  const join = () => {
    const p = { id: nextId++, score: Math.floor(random() * 400) };
    joinedInSweep.set(p, sweeping ? sweeps : -1);
    joining = true;
    const partner = queue.join(p);
    joining = false;
    assert.equal(partner, null);
    waiting.add(p);
  };
  queue.on('pair', (a, b) => {
    for (const p of [a, b]) assert.ok(waiting.delete(p), `participant ${p.id} paired twice or never waited`);
  });
  queue.on('sweep', () => {
    for (let i = 1; i < searchedInSweep.length; i++) {
      assert.ok(searchedInSweep[i - 1] < searchedInSweep[i], 'the oldest waiters search first');
    }
    searchedInSweep.length = 0;
    sweeps++;
    sweeping = false;
    clock.now += 10;
  });

  for (let i = 0; i < 200; i++) join();
  clock.now = 10;
  while (sweeps < 3) {
    await new Promise((resolve) => setImmediate(resolve));
    if (!sweeping) continue;
    opsDuringSweep++;
    if (random() < 0.5) join();
    const victim = [...waiting][Math.floor(random() * waiting.size)];
    if (victim !== undefined && random() < 0.5) {
      assert.equal(queue.leave(victim.id), true);
      waiting.delete(victim);
    }
    assert.equal(queue.size, waiting.size);
  }
  queue.close();
  assert.ok(opsDuringSweep > 100, `the sweeps yielded only ${opsDuringSweep} times`);
  assert.equal(queue.size, waiting.size);
  for (const p of waiting) assert.equal(queue.get(p.id), p);
});

test('close() stops the timed sweeps; the timer keeps no process alive', async () => {
  let sweeps = 0;
  const queue = new Queue({ window: () => ({ range: 0 }), sweepIntervalMs: 1 });
  queue.on('sweep', () => sweeps++);
  await new Promise((resolve) => setTimeout(resolve, 30));
  assert.ok(sweeps > 0);
  queue.close();
  const after = sweeps;
  await new Promise((resolve) => setTimeout(resolve, 30));
  assert.equal(sweeps, after);
  assert.equal(queue.sweep(), 0); // a manual sweep still works

  const run = spawnSync(process.execPath, ['-e',
    "const { Queue } = require('pairlot');" +
    'const queue = new Queue({ window: () => ({ range: -1 }), sweepIntervalMs: 5, sweepSliceMs: 0 });' +
    'for (let id = 1; id <= 1000; id++) queue.join({ id, score: id });'],
  { encoding: 'utf8', timeout: 10_000 });
  assert.equal(run.status, 0, run.stderr);
});

test('a timed sweep goes on in a process that waits only for I/O', () => {
  const run = spawnSync(process.execPath, ['-e',
    "const server = require('node:net').createServer().listen(0, '127.0.0.1');" +
    "const { Queue } = require('pairlot');" +
    'const queue = new Queue({ window: () => ({ range: -1 }), sweepIntervalMs: 1, sweepSliceMs: 0 });' +
    'for (let id = 1; id <= 50; id++) queue.join({ id, score: id });' +
    "queue.once('sweep', () => { queue.close(); server.close(); });"],
  { encoding: 'utf8', timeout: 10_000 });
  assert.equal(run.status, 0, run.error?.message ?? run.stderr);
});

test('stats() counts since construction and reports the waits of the latest 1024 paired', () => {
  const { queue, clock } = manualQueue({ window: (waitedMs, p) => ({ range: p.range ?? (waitedMs >= 5 ? 0 : -1) }), maxWaitMs: 50 });
  assert.deepEqual(queue.stats(), {
    waiting: 0, longestWaitMs: 0, joined: 0, paired: 0, expired: 0, left: 0, waitMs: { count: 0, p50: 0, p90: 0, p99: 0 },
  });
  // 600 pairs, in pairs of equal score: the first 100 after a wait of 20
  // each, the next 500 one joining at once beside one waiting 5.
  let id = 1;
  for (let i = 0; i < 100; i++) for (let k = 0; k < 2; k++) queue.join({ id: id++, score: i });
  clock.now = 20;
  assert.equal(queue.sweep(), 100);
  for (let i = 0; i < 500; i++) {
    queue.join({ id: id++, score: 1000 + i });
    clock.now += 5;
    // The listener sees the pair counted already.
    queue.once('pair', () => assert.equal(queue.stats().paired, 202 + 2 * i));
    assert.notEqual(queue.join({ id: id++, score: 1000 + i, range: 0 }), null);
    assert.equal(queue.sweep(), 0);
  }
  queue.join({ id: id++, score: 5000 });
  queue.join({ id: id++, score: 6000 });
  clock.now += 3;
  assert.equal(queue.leave(id - 1), true);
  assert.equal(queue.leave(id - 1), false);
  const stats = queue.stats();
  assert.deepEqual(stats, {
    waiting: 1, longestWaitMs: 3, joined: 1202, paired: 1200, expired: 0, left: 1,
    // Of the latest 1024 waits, 24 are 20 (from the sweep), 500 are 5 and 500 are 0.
    waitMs: { count: 1024, p50: 5, p90: 5, p99: 20 },
  });
  clock.now += 100;
  queue.sweep();
  assert.deepEqual([queue.stats().expired, queue.stats().waiting], [1, 0]);
});

test('close() from a listener or window() in a timed sweep: no event after it returns', () => {
  // Closed at the first pairing, or at the first window() of the sweep, before any.
  for (const [closer, expected] of [['pair', '0 38'], ['window', '0 40']]) {
    const run = spawnSync(process.execPath, ['-e', `
      const { Queue } = require('pairlot');
      let clock = 0;
      let closed = false;
      let late = 0;
      const close = () => {
        if (closed) late++;
        closed = true;
        queue.close();
      };
      // A long slice, so that the sweep would go on for all 40 within it.
      const queue = new Queue({
        window: (waitedMs) => {
          if (waitedMs > 0 && '${closer}' === 'window') close();
          return { range: waitedMs > 0 ? 0 : -1 };
        },
        sweepIntervalMs: 1,
        sweepSliceMs: 1000,
        now: () => clock,
      });
      for (let id = 1; id <= 40; id++) queue.join({ id, score: Math.ceil(id / 2) });
      clock = 1;
      queue.on('pair', () => (closed ? late++ : close()));
      queue.on('expire', () => late++);
      queue.on('sweep', () => late++);
      setTimeout(() => console.log(late, queue.size), 50);`], { encoding: 'utf8', timeout: 10_000 });
    assert.equal(run.stdout, `${expected}\n`, `${closer}: ${run.stderr}`);
  }
});
