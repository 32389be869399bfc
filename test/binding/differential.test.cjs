'use strict';

// Random operation sequences run against the addon and against a small
// reference pool written for clarity, compared result by result.

const test = require('node:test');
const assert = require('node:assert/strict');
const { U64, BUDGET, mulberry32, toU64, Harness } = require('./helpers/model.cjs');

const EXTREME_SCORES = [0n, 1n, (1n << 63n) - 1n, 1n << 63n, U64 - 2n, U64 - 1n].map(String);
const HUGE_LIMITS = ['9223372036854775807', '-9223372036854775808', '18446744073709551615', '9223372036854775808'];
const TAGS = ['a', 'a\u0000b', 'b', '', '\u00e9', 'e\u0301', '\u65e5\u672c', '\uD800', '\uDC00'];

function generator(rand) {
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  const some = (list, max) => Array.from({ length: int(0, max) }, () => pick(list));
  return { int, pick, some };
}

function randomSequence(seed, steps, { extremeRate }) {
  const rand = mulberry32(seed);
  const { int, pick, some } = generator(rand);
  const h = new Harness(seed);

  const idText = () => {
    const r = rand();
    const n = int(1, 200);
    if (r < 0.02) return '-1';
    if (r < 0.05) return `00${n}`;
    if (r < 0.07) return ` +${n}`;
    return String(n);
  };
  const scoreText = () => (rand() < extremeRate ? pick(EXTREME_SCORES) : String(int(0, 30)));
  const limit = (lo, hi) => (rand() < extremeRate ? pick(HUGE_LIMITS) : String(int(lo, hi)));
  const waitingId = () => String(pick(h.model.waiting).id);

  for (let i = 0; i < steps; i++) {
    const r = rand();
    const haveWaiting = h.model.waiting.length > 0;
    if (r < 0.01) {
      h.matchZero(pick(['0', '-0', '000']), scoreText(), '5', '0', some(TAGS, 2), []);
    } else if (r < 0.45 || !haveWaiting) {
      h.match(idText(), scoreText(), limit(-3, 5), limit(-5, 3), some(TAGS, 2), some(TAGS, 2));
    } else if (r < 0.60) {
      const id = waitingId();
      const score = String(h.model.waiting[h.model.indexOf(toU64(id))].score);
      h.match(id, score, limit(-3, 5), limit(-5, 3), some(TAGS, 2), some(TAGS, 2));
    } else if (r < 0.75) {
      h.match(waitingId(), scoreText(), limit(-3, 5), limit(-5, 3), some(TAGS, 2), some(TAGS, 2));
    } else if (r < 0.87) {
      h.cancel(waitingId());
    } else {
      h.cancel(pick([idText(), '0', String(int(201, 400))]));
    }
  }
  h.drain(['0', '201', '-2']);
}

test('random sequences agree with the reference pool', () => {
  for (let seed = 1; seed <= 12; seed++) randomSequence(seed, 3000, { extremeRate: 0.03 });
});

test('random sequences dominated by extreme scores and limits agree', () => {
  for (let seed = 101; seed <= 106; seed++) randomSequence(seed, 2000, { extremeRate: 0.5 });
});

test('scores 2^63 or more apart never pair, whatever the limits', () => {
  const h = new Harness('far-apart');
  const far = [
    ['0', '18446744073709551615'],
    ['0', '9223372036854775808'],
    ['9223372036854775807', '18446744073709551615'],
  ];
  for (const [lo, hi] of far) {
    for (const [first, second] of [[lo, hi], [hi, lo]]) {
      h.match('1', first, '-1', '-1', [], []);
      const r = h.match('2', second, '9223372036854775807', '-9223372036854775808', [], []);
      assert.equal(r.peer, '0', `${first} and ${second} paired`);
      h.drain([]);
    }
  }
});

// A crowd of mutually blocking participants around the searchers' score, with a
// few open participants scattered through it; searchers block the crowd's tag,
// so whether an open one is found depends on the 100-per-side window.
function crowdSequence(seed) {
  const rand = mulberry32(seed);
  const { int, pick } = generator(rand);
  const h = new Harness(seed);
  let nextId = 1;
  const crowdMember = () => h.match(String(nextId++), String(int(500, 502)), '-1', '0', ['c'], ['c', 'x']);
  const openMember = () => h.match(String(nextId++), String(int(495, 507)), '-1', '0', [], []);

  for (let i = 0; i < 320; i++) (rand() < 0.03 ? openMember : crowdMember)();

  let cutOffs = 0;
  for (let i = 0; i < 150; i++) {
    const r = rand();
    if (r < 0.1) openMember();
    else if (r < 0.3) crowdMember();
    else if (r < 0.4) h.cancel(String(pick(h.model.waiting).id));
    else {
      const res = h.match(String(nextId++), String(int(499, 503)), String(int(-1, 8)), String(int(-8, 0)), ['x'], ['x']);
      if (res.cutOff) {
        assert.ok(res.below > BUDGET || res.above > BUDGET);
        cutOffs++;
      }
    }
  }
  assert.ok(cutOffs > 0, `seed ${seed}: no search had its only partner beyond the window`);
  h.drain([String(nextId)]);
}

test('crowded neighbourhoods respect the per-side search window', () => {
  for (let seed = 201; seed <= 210; seed++) crowdSequence(seed);
});

test('an open partner is found at the 100th position on a side and missed at the 101st', () => {
  const cases = [
    { side: 'below', offset: 99, found: true },
    { side: 'below', offset: 100, found: false },
    { side: 'above', offset: 99, found: true },
    { side: 'above', offset: 100, found: false },
  ];
  for (const { side, offset, found } of cases) {
    const h = new Harness(`${side}-${offset}`);
    // Searcher id 1000 at score 10; ids below 1000 sort before it, above after it.
    const ids = Array.from({ length: 110 }, (_, k) => (side === 'below' ? 999 - k : 1001 + k));
    ids.forEach((id, k) => {
      const open = k === offset;
      h.match(String(id), '10', '-1', '0', open ? [] : ['c'], open ? [] : ['c', 'x']);
    });
    const r = h.match('1000', '10', '0', '0', ['x'], ['x']);
    assert.equal(r.peer !== '0', found, `${side} offset ${offset}`);
    h.drain([]);
  }
});
