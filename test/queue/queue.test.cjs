'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Queue } = require('pairlot');
const { seededRandom } = require('../../examples/seeded-random.cjs');
const { ModelQueue, toWindow, fits, canonical } = require('./helpers/queue-model.cjs');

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

// Nearest-rank percentiles of the latest `size` values, as stats() gives them.
function recent(values, size) {
  const sorted = values.slice(-size).sort((a, b) => a - b);
  const at = (p) => (sorted.length === 0 ? 0 : sorted[Math.ceil(p * sorted.length) - 1]);
  return { count: sorted.length, p50: at(0.5), p90: at(0.9), p99: at(0.99) };
}

// The forms in which an id given as text may be passed: decimal text also as
// a number and a bigint.
const idForms = (id) => (/^(0|[1-9]\d{0,14})$/.test(id) ? [id, Number(id), BigInt(id)] : [id]);

// Random joins (some with a wait brought along, some away), leaves, pauses,
// resumes, sweeps, clock steps and, with a ready check, accepts and
// declines, on the queue and the model, compared call by call, event by
// event and status by status, with listeners that join again some of those
// paired or expired and accept some proposals at once.
function runDifferential(seed, options) {
  const { random } = seededRandom(seed);
  const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  // '7', 7 and 7n are one id; '007' and 'p7' are others.
  const idsOf = (n) => [n, BigInt(n), String(n), `00${n}`, `p${n}`];
  const scoreForms = [(n) => n, (n) => BigInt(n), (n) => String(n), (n) => `00${n}`];
  // Signed window values, also as text with leading zeros ('-007', '-00'),
  // and as numbers with a fraction, which round to the inside of the window.
  const padded = (v) => `${v < 0 || Object.is(v, -0) ? '-' : ''}00${Math.abs(v)}`;
  const windowForms = [
    [(v) => v, (v) => v], [(v) => BigInt(v), (v) => BigInt(v)], [String, String], [padded, padded],
    [(v) => v + 0.75, (v) => v - 0.25],
  ];
  // lowerLimit for a range: the default, lopsided either way, 0, positive or none.
  const lowers = {
    default: () => undefined,
    half: (range) => -Math.floor(range / 2),
    wider: (range) => -range - 3,
    zero: () => 0,
    positive: () => 2,
    none: () => -Infinity,
  };

  // Each participant widens or narrows on a schedule of its own, some to no
  // limit at all; its window comes back in a form of its own, sometimes
  // admitting nobody.
  const window = (waitedMs, p) => {
    const range = p.base + p.grow * Math.floor(waitedMs / 10);
    const lowerLimit = lowers[p.lower](range);
    const [rangeForm, lowerForm] = p.form;
    return {
      range: waitedMs >= p.unlimitedAfter ? Infinity : rangeForm(range),
      lowerLimit: lowerLimit === undefined || lowerLimit === -Infinity ? lowerLimit : lowerForm(lowerLimit),
    };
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
  const joinedAt = new Map();   // participant -> when its wait began, by the clock
  const newParticipant = (id, rejoins) => ({
    id,
    score: pick(scoreForms)(int(0, 60)),
    tags: [pick(TAGS)],
    blockedTags: random() < 0.2 ? [pick(TAGS)] : undefined,
    base: int(-1, 3),
    grow: int(-2, 4),
    lower: pick(Object.keys(lowers)),
    form: pick(windowForms),
    unlimitedAfter: random() < 0.1 ? int(0, 40) : Infinity,
    eager: random() < 0.3,  // accepts a proposal from the listener
    rejoins,
  });
  const waitOf = () => (random() < 0.2 ? pick([int(0, 50), 12.5, 0]) : undefined);
  // With move, p takes the place of `replaced`, and its wait.
  const joinBoth = (p, waitedMs, away = false, replaced = undefined) => {
    joined.push(p);
    joinedAt.set(p, Math.min(joinedAt.get(replaced) ?? Infinity, clock.now - (waitedMs ?? 0)));
    const move = replaced !== undefined;
    const options = away || move ? { waitedMs, away, move } : waitedMs === undefined ? undefined : { waitedMs };
    const result = queue.join(p, options);
    return [result, (modelNow) => model.join(p, modelNow, waitedMs, away, move)];
  };
  // A listener joins a new participant under the id of one paired or
  // expired that has rejoins left; the model's listener joins the same one.
  const rejoined = new Map(); // participant -> [its successor, the queue's join result]
  const rejoin = (p) => {
    if (p.rejoins === 0) return;
    const next = newParticipant(p.id, p.rejoins - 1);
    const [result] = joinBoth(next, undefined);
    rejoined.set(p, [next, result]);
  };
  const eagerIn = (a, b) => [a, b].filter((p) => p.eager);
  const model = new ModelQueue({ ...options, window }, ([kind, a, b]) => {
    if (kind === 'propose') {
      for (const p of eagerIn(a, b)) model.accept(p.id);
      return;
    }
    for (const p of kind === 'pair' ? [a, b] : kind === 'expire' && b !== 'moved' ? [a] : []) {
      const [next, result] = rejoined.get(p) ?? [];
      if (next !== undefined) assert.equal(model.join(next, clock.now), result, `participant ${p.id} joined again`);
    }
  });
  const seen = [];
  queue.on('propose', (a, b, info) => {
    seen.push(['propose', a, b, info]);
    for (const p of eagerIn(a, b)) assert.equal(queue.accept(p.id), true);
  });
  queue.on('pair', (a, b, info) => {
    seen.push(['pair', a, b, info]);
    rejoin(a);
    rejoin(b);
  });
  queue.on('expire', (p, reason) => {
    seen.push(['expire', p, reason]);
    if (reason !== 'moved') rejoin(p);
  });
  queue.on('sweep', (pairs) => seen.push(['sweep', pairs]));
  queue.on('requeue', (p, reason, info) => seen.push(['requeue', p, reason, info]));

  const fate = new Map(); // participant -> 'paired' | 'expired' | 'left'
  const proposals = new Map(); // participant -> the info of its latest proposal
  const waits = [];
  const gaps = [];
  let proposed = 0;
  const settle = (p, how) => {
    assert.equal(fate.get(p), undefined, `participant ${p.id} was ${fate.get(p)} before it was ${how}`);
    fate.set(p, how);
  };
  const checkEvents = () => {
    assert.deepEqual(seen, model.events);
    for (const [kind, a, b, info] of seen) {
      if (kind === 'expire') settle(a, 'expired');
      if (kind !== 'pair' && kind !== 'propose') continue;
      const d = BigInt(b.score) - BigInt(a.score);
      if (kind === 'propose' || options.acceptMs === undefined) {
        // Found now: the waits are the clock's, the windows those of the search.
        assert.deepEqual(info, { waitedMs: [clock.now - joinedAt.get(a), clock.now - joinedAt.get(b)], gap: Number(d < 0n ? -d : d) });
        assert.ok(fits(d, lastWindow.get(a)), `${b.id} is outside the window of ${a.id}, whose search found it`);
        if (options.mutual) assert.ok(fits(-d, lastWindow.get(b)), `${a.id} is outside the window of ${b.id}`);
      }
      if (kind === 'propose') {
        proposed += 2;
        proposals.set(a, info).set(b, info);
        continue;
      }
      if (options.acceptMs !== undefined) assert.equal(info, proposals.get(a), 'a pairing carries the info of its proposal');
      settle(a, 'paired');
      settle(b, 'paired');
      waits.push(...info.waitedMs);
      gaps.push(info.gap);
    }
    seen.length = 0;
    model.events.length = 0;
  };
  const count = (how) => [...fate.values()].filter((f) => f === how).length;
  const someone = (list) => {
    const s = list.length > 0 && random() < 0.8 ? pick(list).participant : undefined;
    return pick(idForms(s === undefined ? canonical(pick(idsOf(int(1, 80)))) : canonical(s.id)));
  };

  for (let step = 0; step < 400; step++) {
    const r = random();
    if (r < 0.4 && model.all.length < 60) {
      const id = pick(idsOf(int(1, 80)));
      const p = newParticipant(id, random() < 0.2 ? int(1, 2) : 0);
      const known = model.find(id);
      if (known !== undefined && (known.proposal !== null || random() < 0.5)) {
        // Without move, or with it for a held one.
        const move = known.proposal !== null && random() < 0.5;
        assert.throws(() => queue.join(p, { move }), { code: 'ERR_ALREADY_WAITING' });
      } else if (known !== undefined) {
        const [result, modelJoin] = joinBoth(p, waitOf(), random() < 0.1, known.participant);
        assert.equal(result, modelJoin(clock.now));
      } else {
        const [result, modelJoin] = joinBoth(p, waitOf(), random() < 0.05);
        assert.equal(result, modelJoin(clock.now));
      }
    } else if (r < 0.45) {
      const id = someone(model.all);
      if (random() < 0.5) assert.equal(queue.pause(id), model.pause(id, clock.now));
      else assert.equal(queue.resume(id), model.resume(id, clock.now));
    } else if (r < 0.5) {
      const id = someone(model.all);
      const inCare = model.find(id)?.participant;
      assert.equal(queue.get(id), inCare);
      assert.equal(queue.has(id), inCare !== undefined);
      assert.equal(queue.leave(id), model.leave(id, clock.now));
      if (inCare !== undefined) settle(inCare, 'left');
    } else if (r < 0.6 && options.acceptMs !== undefined) {
      const id = someone(model.held);
      if (random() < 0.7) {
        assert.equal(queue.accept(id), model.accept(id));
      } else {
        const held = model.held.find((s) => s.id === canonical(id))?.participant;
        assert.equal(queue.decline(id), model.decline(id, clock.now));
        if (held !== undefined) settle(held, 'left');
      }
    } else if (r < 0.8) {
      clock.now += int(0, 15);
    } else {
      assert.equal(queue.sweep(), model.sweep(clock.now));
    }
    checkEvents();
    const { waiting, held, away } = model;
    const id = someone(model.all);
    assert.deepEqual(queue.status(id), model.status(id, clock.now), `status of ${id}`);
    assert.deepEqual(queue.stats(), {
      waiting: waiting.length,
      held: held.length,
      away: away.length,
      longestWaitMs: Math.max(0, ...waiting.map((s) => clock.now - s.joinedAt)),
      joined: joined.length,
      paired: count('paired'),
      expired: count('expired'),
      left: count('left'),
      proposed,
      waitMs: recent(waits, 1024),
      gap: recent(gaps, 512),
      recordDropped: 0,
    });
    assert.deepEqual(queue.waiting(), model.waitingList(clock.now));
  }
  for (const p of joined) {
    const inCare = model.all.some((s) => s.participant === p);
    assert.equal(fate.has(p), !inCare, `participant ${p.id} is lost`);
    assert.equal(queue.get(p.id) === p, inCare);
  }
  return { fate, rejoined: rejoined.size, proposed };
}

test('random joins, leaves and sweeps agree with the model', async (t) => {
  const variants = [
    { name: 'searcher window', options: {} },
    { name: 'with expiry', options: { maxWaitMs: 40 } },
    { name: 'mutual', options: { mutual: true } },
    { name: 'mutual, with expiry', options: { mutual: true, maxWaitMs: 60 } },
    { name: 'ready check', options: { acceptMs: 20 } },
    { name: 'ready check, mutual, with expiry', options: { acceptMs: 12, mutual: true, maxWaitMs: 60 } },
    { name: 'ready check, away ones expiring', options: { acceptMs: 20, awayMs: 25 } },
    { name: 'mutual, away ones expiring', options: { mutual: true, awayMs: 25 } },
  ];
  for (const { name, options } of variants) {
    await t.test(name, () => {
      const outcomes = { paired: 0, expired: 0, left: 0, rejoined: 0, proposed: 0 };
      for (let seed = 1; seed <= 20; seed++) {
        const { fate, rejoined, proposed } = runDifferential(seed, options);
        for (const how of fate.values()) outcomes[how]++;
        outcomes.rejoined += rejoined;
        outcomes.proposed += proposed;
      }
      assert.ok(outcomes.paired > 100, `only ${outcomes.paired} paired`);
      assert.ok(outcomes.rejoined > 50, `only ${outcomes.rejoined} joined again from a listener`);
      if (options.maxWaitMs !== undefined) assert.ok(outcomes.expired > 10, `only ${outcomes.expired} expired`);
      if (options.acceptMs !== undefined) {
        assert.ok(outcomes.proposed > outcomes.paired + 100, `only ${outcomes.proposed} proposed for ${outcomes.paired} paired`);
      }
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

test('an id is any short string, taken exactly; a number or bigint stands for its decimal text', () => {
  const ids = [
    [7, '7'], [7n, '7'], ['7', '7'], ['007', '007'], ['-5', '-5'], ['user-8f3a', 'user-8f3a'], [' 7', ' 7'],
    [0, '0'], [-0, '0'], [Number.MAX_SAFE_INTEGER, '9007199254740991'], [2n ** 64n, '18446744073709551616'],
    [10n ** 256n - 1n, '9'.repeat(256)], ['x'.repeat(256), 'x'.repeat(256)], ['\ud83c\udfb2', '\ud83c\udfb2'],
  ];
  for (const [id, canonical] of ids) assert.equal(Queue.canonicalId(id), canonical, String(id));

  const { queue } = manualQueue({ window: () => ({ range: -1 }) });
  const seven = { id: 7, score: 1 };
  const padded = { id: '007', score: 1 };
  queue.join(seven);
  queue.join(padded);
  for (const [id, p] of [[7, seven], [7n, seven], ['7', seven], ['007', padded]]) {
    assert.equal(queue.get(id), p);
    assert.throws(() => queue.join({ id, score: 2 }),
      { name: 'Error', code: 'ERR_ALREADY_WAITING', message: `participant ${p.id} is already waiting` });
  }
  assert.equal(queue.has('07'), false);
  assert.equal(queue.size, 2);
  assert.equal(queue.leave(7n), true);
  assert.equal(queue.leave('7'), false);
  assert.equal(queue.get('007'), padded);
});

test('scores and windows are read exactly, whatever their leading zeros', () => {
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

test('a fraction rounds to the inside of the window, an infinity is no bound, and signed 64 bits are taken to their ends', () => {
  const top = 2n ** 63n - 1n;
  // [the newcomer's window, the waiting one's score minus the newcomer's, pairs]; the waiting one scores 2^63.
  const cases = [
    [{ range: 50.99 }, 50n, true],
    [{ range: 50.99 }, 51n, false],
    [{ range: 50.5 }, -50n, true],     // the default lowerLimit is -50
    [{ range: 50.5 }, -51n, false],
    [{ range: 50, lowerLimit: -10.9 }, -10n, true],
    [{ range: 50, lowerLimit: -10.9 }, -11n, false],
    [{ range: 50, lowerLimit: -0.5 }, -1n, false],
    [{ range: 50, lowerLimit: -0.5 }, 0n, true],
    [{ range: 0.5 }, 0n, true],
    [{ range: -0.5 }, 0n, false],
    [{ range: Infinity }, top, true],
    [{ range: Infinity }, -top, true],
    [{ range: Infinity, lowerLimit: 0 }, -1n, false],
    [{ range: 1000, lowerLimit: -Infinity }, -1000n, true],
    [{ range: 1000, lowerLimit: -Infinity }, 1001n, false],
    [{ range: top, lowerLimit: -(2n ** 63n) }, -top, true],
    [{ range: top, lowerLimit: -(2n ** 63n) }, top, true],
    [{ range: String(top), lowerLimit: String(-(2n ** 63n)) }, -top, true],
  ];
  for (const [window, d, pairs] of cases) {
    let result = { range: -1 };
    const { queue } = manualQueue({ window: () => result });
    queue.join({ id: 1, score: 2n ** 63n });
    result = window;
    const partner = queue.join({ id: 2, score: 2n ** 63n - d });
    assert.equal(partner !== null, pairs, `${String(window.range)}, ${String(window.lowerLimit)}: ${d}`);
  }
});

test('rejected calls throw an error that names the field and the problem, and change nothing', () => {
  const badIds = [
    ['', VALUE, 'is empty: ""'],
    ['x'.repeat(257), RANGE, `is longer than 256 characters: "${'x'.repeat(40)}..."`],
    // Stored as UTF-8 (in Redis, say), every lone surrogate would be U+FFFD, one id.
    ['\ud800', VALUE, 'is not well-formed UTF-16 (a lone surrogate): "\\ud800"'],
    ['a\udfffb', VALUE, 'is not well-formed UTF-16 (a lone surrogate): "a\\udfffb"'],
    [10n ** 256n, RANGE, 'has more than 256 digits'],
    [-1n, RANGE, 'is negative'],
    [-5, RANGE, 'is negative'],
    [1.5, RANGE, 'has a fraction'],
    [2 ** 53, RANGE, 'is an unsafe number'],
    [NaN, RANGE, 'is not finite'],
    [{}, TYPE, 'must be a string, a bigint or a non-negative safe integer; got an object'],
    [undefined, TYPE, 'must be a string, a bigint or a non-negative safe integer; got undefined'],
  ];
  const badScores = [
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
    [{ range: 5, lowerLimit: -(2n ** 63n) - 1n }, RANGE, 'window().lowerLimit is outside signed 64 bits'],
    [{ range: NaN }, RANGE, 'window().range is not finite: NaN'],
    [{ range: -Infinity }, RANGE, 'window().range is not finite: -Infinity'],
    [{ range: 5, lowerLimit: Infinity }, RANGE, 'window().lowerLimit is not finite: Infinity'],
    [{ range: 2 ** 63 }, RANGE, 'window().range is an unsafe number'],
    [{ lowerLimit: 5 }, TYPE, 'window().range must be a decimal string, a bigint or a safe integer'],
    // Only a lowerLimit left out, or undefined, is the default.
    [{ range: 5, lowerLimit: null }, TYPE, 'window().lowerLimit must be a decimal string, a bigint or a safe integer; got null'],
    [50, TYPE, 'window() must return { range, lowerLimit }; got 50'],
  ];
  // Tags the pool would merge: a lone surrogate of either half, anywhere in the tag.
  const badTags = [
    ['tags', ['eu', '\udfff'], 'participant.tags[1] is not well-formed UTF-16 (a lone surrogate): "\\udfff"'],
    ['tags', ['a\ud800b'], 'participant.tags[0] is not well-formed UTF-16 (a lone surrogate): "a\\ud800b"'],
    ['blockedTags', ['\ud83d'], 'participant.blockedTags[0] is not well-formed UTF-16'],
  ];
  let windowResult;
  const { queue } = manualQueue({ window: () => windowResult });
  const waiting = { id: 1, score: 100, tags: ['eu'] };
  windowResult = { range: -1 };
  queue.join(waiting);

  const cases = [
    ...badIds.map(([id, type, problem]) => [`participant.id ${problem}`, () => queue.join({ id, score: 100 }), type]),
    ...badScores.map(([score, type, problem]) => [`participant.score ${problem}`, () => queue.join({ id: 2, score }), type]),
    ...badIds.flatMap(([id, type, problem]) => ['has', 'get', 'leave', 'accept', 'decline'].map((method) => [
      `id ${problem}`, () => queue[method](id), type])),
    ...badIds.map(([id, type, problem]) => [`id ${problem}`, () => Queue.canonicalId(id), type]),
    ...badTags.map(([field, tags, message]) => [message, () => queue.join({ id: 2, score: 100, [field]: tags }), VALUE]),
    ['participant must be an object; got null', () => queue.join(null), TYPE],
    ['participant.tags must be an array of strings; got "eu"', () => queue.join({ id: 2, score: 100, tags: 'eu' }), TYPE],
    ['participant.tags[0] must be a string; got 5', () => queue.join({ id: 2, score: 100, tags: [5] }), TYPE],
    ['participant.blockedTags[1] must be a string; got an array',
      () => queue.join({ id: 2, score: 100, blockedTags: ['eu', ['na']] }), TYPE],
    ...badWindows.map(([result, type, message]) => [message, () => {
      windowResult = result;
      queue.join({ id: 2, score: 100 });
    }, type]),
    ['participant 1 is already waiting', () => queue.join({ id: 1n, score: 100 }), [Error, 'ERR_ALREADY_WAITING']],
    ['options must be an object; got 5', () => queue.join({ id: 2, score: 100 }, 5), TYPE],
    ['options.waitMs is not an option of join', () => queue.join({ id: 2, score: 100 }, { waitMs: 5 }), VALUE],
    ...[[-1, '-1'], [NaN, 'NaN'], [Infinity, 'Infinity'], ['5', '"5"'], [5n, '5n']].map(([waitedMs, described]) => [
      `options.waitedMs must be a finite number of milliseconds, 0 or more; got ${described}`,
      () => queue.join({ id: 2, score: 100 }, { waitedMs }), RANGE]),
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

test('a refused value is described from its start, at a cost that does not grow with its square', () => {
  // Each of these took seconds or minutes to describe with a backtracking pattern.
  const ones = '1'.repeat(100_000);
  const quoted = (text) => `"${text.slice(0, 40)}..."`;
  const { queue } = manualQueue({ window: (waitedMs, p) => p.window });
  const cases = [
    [{ id: 1, score: `${ones}x` }, `participant.score has trailing text: ${quoted(ones)}`],
    [{ id: 1, score: `1.${ones}x` }, `participant.score has a fraction: ${quoted(`1.${ones}`)}`],
    [{ id: 1, score: `${ones}e+${ones}x` }, `participant.score has trailing text: ${quoted(ones)}`],
    [{ id: 1, score: 1, window: { range: `-${ones}x` } }, `window().range has trailing text: ${quoted(`-${ones}`)}`],
    [{ id: `x${ones}`, score: 1 }, `participant.id is longer than 256 characters: ${quoted(`x${ones}`)}`],
    [{ id: 1, score: 1, tags: [`${ones}\udfff`] }, `participant.tags[0] is not well-formed UTF-16 (a lone surrogate): ${quoted(ones)}`],
  ];
  for (const [participant, message] of cases) assert.throws(() => queue.join(participant), { message });
  assert.equal(queue.size, 0);
});

test('a wait brought to join counts from before it: the first window, expiry, stats() and waiting()', () => {
  const asked = [];
  const { queue, clock } = manualQueue({
    window: (waitedMs, p) => {
      asked.push([p.id, waitedMs]);
      return { range: -1 };
    },
    maxWaitMs: 100,
  });
  const expired = [];
  queue.on('expire', (p, reason) => expired.push([p.id, reason]));
  clock.now = 1000;
  queue.join({ id: 'a', score: 1 });
  queue.join({ id: 'b', score: 2 }, { waitedMs: 30 });
  queue.join({ id: 'c', score: 3 }, { waitedMs: 100 }); // at maxWaitMs already
  queue.join({ id: 'd', score: 4 }, { waitedMs: 12.5 });
  queue.join({ id: 'e', score: 5 }, {});
  assert.deepEqual(asked.splice(0), [['a', 0], ['b', 30], ['c', 100], ['d', 12.5], ['e', 0]]);
  clock.now = 1010;
  const waits = () => queue.waiting().map(({ participant, waitedMs }) => [participant.id, waitedMs]);
  assert.deepEqual(waits(), [['c', 110], ['b', 40], ['d', 22.5], ['a', 10], ['e', 10]]);
  assert.equal(queue.stats().longestWaitMs, 110);
  queue.sweep();
  assert.deepEqual(expired.splice(0), [['c', 'wait']]);
  assert.deepEqual(asked.splice(0), [['a', 10], ['b', 40], ['d', 22.5], ['e', 10]]);
  assert.equal(queue.stats().longestWaitMs, 40);
  clock.now = 1070;
  queue.sweep();
  assert.deepEqual(expired.splice(0), [['b', 'wait']]);
  assert.deepEqual(waits(), [['d', 82.5], ['a', 70], ['e', 70]]);

  // The list is the whole of a restart: another queue given it holds the same.
  const { queue: next } = manualQueue({ window: () => ({ range: -1 }) });
  for (const { participant, waitedMs } of queue.waiting()) next.join(participant, { waitedMs });
  assert.deepEqual(next.waiting(), queue.waiting());
  assert.deepEqual(manualQueue({ window: () => ({ range: 0 }) }).queue.waiting(), []);
});

test('an error from window() in a timed sweep names the participant; a fraction is no error', () => {
  const run = spawnSync(process.execPath, ['-e', `
    const { Queue } = require('pairlot');
    let clock = 0;
    const errors = [];
    process.on('uncaughtException', (err) => errors.push([err.message, err.cause?.message, err.cause?.code]));
    const alive = setInterval(() => {}, 1000);
    const queue = new Queue({
      window: (waitedMs, p) => {
        if (waitedMs === 0) return { range: -1 };
        if (p.fails === 'throws') throw new Error('boom');
        if (p.fails === 'NaN') return { range: NaN };
        return { range: 50 + waitedMs / 300 };  // 50.33...: 50
      },
      sweepIntervalMs: 1,
      now: () => clock,
    });
    queue.join({ id: 'user-8f3a', score: 1, fails: 'throws' });
    queue.join({ id: 42, score: 1000, fails: 'NaN' });
    queue.join({ id: 'x', score: 5000 });
    queue.join({ id: 'y', score: 5050 });
    queue.join({ id: 'z', score: 9000 });
    queue.join({ id: 'w', score: 9051 });
    clock = 100;
    queue.once('sweep', (pairs) => {
      queue.close();
      clearInterval(alive);
      console.log(JSON.stringify({ errors, pairs, waiting: queue.waiting().map((w) => w.participant.id) }));
    });`], { encoding: 'utf8', timeout: 10_000 });
  assert.deepEqual(JSON.parse(run.stdout || '{}'), {
    errors: [
      ['window() failed for participant user-8f3a in a timed sweep: boom', 'boom', null],
      ['window() failed for participant 42 in a timed sweep: window().range is not finite: NaN',
        'window().range is not finite: NaN', 'ERR_OUT_OF_RANGE'],
    ],
    pairs: 1,
    waiting: ['user-8f3a', 42, 'z', 'w'],
  }, run.stderr);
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

test('stats() counts since construction and reports the waits and gaps of the latest pairings', () => {
  const { queue, clock } = manualQueue({ window: (waitedMs, p) => ({ range: p.range ?? 5 }), maxWaitMs: 50 });
  const none = { count: 0, p50: 0, p90: 0, p99: 0 };
  assert.deepEqual(queue.stats(), {
    waiting: 0, held: 0, away: 0, longestWaitMs: 0, joined: 0, paired: 0, expired: 0, left: 0, proposed: 0, waitMs: none,
    gap: none, recordDropped: 0,
  });
  // 1100 pairings, each of one joining with a wait of its own beside one
  // waiting, at a score gap of its own. Of the latest 1024 waits, the 11
  // oldest are long; of the latest 512 gaps, the 6 oldest are wide.
  const waits = [...Array(2200 - 1024).fill(1), ...Array(11).fill(1000), ...Array(1013).fill(5)];
  const gaps = [...Array(1100 - 512).fill(0), ...Array(6).fill(5), ...Array(506).fill(3)];
  let id = 1;
  for (let i = 0; i < 1100; i++) {
    queue.join({ id: id++, score: 100 * i }, { waitedMs: waits[2 * i + 1] });
    // The listener sees the pair counted already.
    queue.once('pair', () => assert.equal(queue.stats().paired, 2 * i + 2));
    assert.notEqual(queue.join({ id: id++, score: 100 * i + gaps[i] }, { waitedMs: waits[2 * i] }), null);
  }
  queue.join({ id: id++, score: 1e9 });
  clock.now += 3;
  queue.join({ id: id++, score: 2e9 });
  assert.equal(queue.leave(id - 1), true);
  assert.equal(queue.leave(id - 1), false);
  assert.deepEqual(queue.stats(), {
    waiting: 1, held: 0, away: 0, longestWaitMs: 3, joined: 2202, paired: 2200, expired: 0, left: 1, proposed: 0,
    waitMs: { count: 1024, p50: 5, p90: 5, p99: 1000 },
    gap: { count: 512, p50: 3, p90: 3, p99: 5 },
    recordDropped: 0,
  });
  clock.now += 100;
  queue.sweep();
  assert.deepEqual([queue.stats().expired, queue.stats().waiting], [1, 0]);
});

test('a score gap beyond 2^53 is the nearest number', () => {
  const { queue } = manualQueue({ window: () => ({ range: Infinity }) });
  const infos = [];
  queue.on('pair', (a, b, info) => infos.push(info));
  queue.join({ id: 1, score: 1n });
  queue.join({ id: 2, score: 2n ** 63n });
  queue.join({ id: 3, score: '9007199254740995' }, { waitedMs: 7 });
  queue.join({ id: 4, score: 2 });
  assert.deepEqual(infos, [{ waitedMs: [0, 0], gap: 2 ** 63 }, { waitedMs: [0, 7], gap: 2 ** 53 }]);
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
