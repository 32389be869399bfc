'use strict';

// MutualPairlot: its class, its messages, and random call sequences against
// the mutual model.

const test = require('node:test');
const assert = require('node:assert/strict');
const { MutualPairlot, Pairlot } = require('pairlot');
const { mulberry32, Harness } = require('./helpers/model.cjs');

test('MutualPairlot is a class of its own with the calls of Pairlot', () => {
  assert.equal(MutualPairlot.name, 'MutualPairlot');
  assert.notEqual(MutualPairlot, Pairlot);
  assert.deepEqual(Object.getOwnPropertyNames(MutualPairlot.prototype).sort(), ['Cancel', 'Match', 'constructor']);
  assert.throws(() => MutualPairlot(), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  const pool = new MutualPairlot(42, 'ignored');
  assert.deepEqual(pool.Match('1', '1000', '400', '-400', [], []), { self: '1', peer: '0' });
  assert.equal(new MutualPairlot().Match('2', '1300', '400', '-400', [], []).peer, '0', 'pools are separate');
  assert.deepEqual(pool.Match('2', '1300', '400', '-400', [], []), { self: '2', peer: '1' });
  // Each class's calls refuse the other's objects: their pools differ.
  assert.throws(() => Pairlot.prototype.Match.call(pool, '3', '1', '1', '1', [], []), TypeError);
  assert.throws(() => MutualPairlot.prototype.Cancel.call(new Pairlot(), '3'), TypeError);
});

// Participant 7 waits at 1000 with the window ±400. Every failing call,
// one by 7 itself with a narrower window among them, must leave it waiting
// there with that window: a searcher 300 above still pairs with it.
test('bad arguments throw the class\'s own messages and leave the pool and the kept window as they were', () => {
  const invalid = { name: 'TypeError', message: 'MutualPairlot::Match Parameters Invalid' };
  const notDecimal = (name) => ({ name: 'TypeError', message: `MutualPairlot::Match ${name} is not a decimal number` });
  const notString = { name: 'TypeError', message: 'A string was expected' };
  const cancelInvalid = { name: 'TypeError', message: 'string param expected' };
  const cases = [
    ['Match', [], invalid],
    ['Match', ['7', 1000, '10', '-10', [], []], invalid],
    ['Match', ['7', '1000', '10', '-10', [], [], []], invalid],
    ['Match', ['x', '1000', '10', '-10', [], []], notDecimal('id')],
    ['Match', ['7', '', '10', '-10', [], []], notDecimal('score')],
    ['Match', ['7', '1000', '18446744073709551616', '-10', [], []], notDecimal('range')],
    ['Match', ['7', '1000', '10', '-', [], []], notDecimal('lowerLimit')],
    ['Match', ['7', '1000', '10', '-10', ['eu', 5], []], notString],
    ['Match', ['0', '1000', '10', '-10', [], []], { name: 'RangeError', message: 'MutualPairlot::Match id must not be 0' }],
    ['Cancel', [7], cancelInvalid],
    ['Cancel', ['7', '7'], cancelInvalid],
    ['Cancel', ['x'], { name: 'TypeError', message: 'MutualPairlot::Cancel id is not a decimal number' }],
  ];
  for (const [method, args, expected] of cases) {
    const pool = new MutualPairlot();
    pool.Match('7', '1000', '400', '-400', [], []);
    assert.throws(() => pool[method](...args), expected, `${method}(${args.map(String).join(', ')})`);
    assert.equal(pool.Match('8', '1300', '400', '-400', [], []).peer, '7', `${method}(${args.map(String).join(', ')})`);
  }
});

const EXTREMES = ['0', '9223372036854775807', '9223372036854775808', '18446744073709551615'];
const WIDEST = ['9223372036854775807', '-9223372036854775808'];
const TAGS = ['eu', 'na', 'solo', '\u00e9'];

// Windows of every kind: asymmetric, a positive lowerLimit, a negative
// range, the widest; re-calls of waiting participants that narrow their
// window, in place or with a move, or draw a new one; tags; cancels.
function randomSequence(seed, steps) {
  const rand = mulberry32(seed);
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  const some = (list, chance) => list.filter(() => rand() < chance);
  const h = new Harness(seed, { mutual: true });
  const window = () => {
    const r = rand();
    if (r < 0.03) return WIDEST;
    if (r < 0.1) return [String(-int(1, 3)), String(int(-20, 20))];
    return [String(int(0, 12)), String(rand() < 0.2 ? int(0, 10) : int(-15, 0))];
  };
  const score = () => (rand() < 0.03 ? pick(EXTREMES) : String(1000 + int(0, 20)));
  let pairings = 0;
  for (let i = 0; i < steps; i++) {
    const waiting = h.model.waiting.length > 0 && rand() < 0.5 ? pick(h.model.waiting) : null;
    const r = rand();
    let result;
    if (waiting && r < 0.15) {
      h.cancel(String(waiting.id));
      continue;
    } else if (waiting && r < 0.6) {
      const narrower = [waiting.range < 0n ? waiting.range : waiting.range / 2n, waiting.lowerLimit / 2n].map(String);
      const at = rand() < 0.5 ? String(waiting.score) : score();
      result = h.match(String(waiting.id), at, ...narrower, some(TAGS, 0.3), some(TAGS, 0.1));
    } else {
      result = h.match(String(int(1, 60)), score(), ...window(), some(TAGS, 0.3), some(TAGS, 0.1));
    }
    if (result.peer !== '0') pairings++;
  }
  h.drain(['61']);
  return pairings;
}

test('random sequences agree with the mutual model', () => {
  for (let seed = 1; seed <= 6; seed++) {
    assert.ok(randomSequence(seed, 2500) > 100, `seed ${seed}: too few pairings to mean much`);
  }
});
