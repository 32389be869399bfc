'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { Pairlot } = require('pairlot');

const MAX = '18446744073709551615'; // 2^64 - 1

// A pool with participant 1 waiting at score 100 (tag "a") and 2 at 200.
function fixture() {
  const pool = new Pairlot();
  assert.equal(pool.Match('1', '100', '0', '0', ['a'], []).peer, '0');
  assert.equal(pool.Match('2', '200', '0', '0', [], []).peer, '0');
  return pool;
}

// Fails unless the pool still holds exactly the fixture's participants, at
// their scores, and nothing else; consumes the pool.
function assertFixtureIntact(pool, strangerId) {
  assert.equal(pool.Cancel(strangerId), false, `${strangerId} was added`);
  assert.equal(pool.Match('9', '100', '0', '0', [], ['b']).peer, '1');
  assert.equal(pool.Match('8', '200', '0', '0', [], []).peer, '2');
  assert.equal(pool.Cancel('1') || pool.Cancel('2'), false);
}

test('a pairing removes both participants', () => {
  const pool = new Pairlot();
  assert.deepEqual(pool.Match('1', '100', '10', '-10', [], []), { self: '1', peer: '0' });
  const result = pool.Match('2', '105', '10', '-10', [], []);
  assert.deepEqual(result, { self: '2', peer: '1' });
  assert.equal(Object.getPrototypeOf(result), Object.prototype);
  assert.deepEqual(Object.keys(result), ['self', 'peer']);
  assert.equal(pool.Cancel('1'), false);
  assert.equal(pool.Cancel('2'), false);
});

test('a waiting participant that calls again with a new score moves', () => {
  const pool = new Pairlot();
  pool.Match('1', '100', '0', '0', [], []);
  assert.equal(pool.Match('1', '500', '0', '0', [], []).peer, '0');
  assert.equal(pool.Match('2', '100', '5', '-5', [], []).peer, '0');
  assert.equal(pool.Match('3', '500', '0', '0', [], []).peer, '1');
});

test('a waiting participant that calls again is not paired with itself', () => {
  const pool = new Pairlot();
  pool.Match('1', '100', '10', '-10', [], []);
  assert.deepEqual(pool.Match('1', '100', '10', '-10', [], []), { self: '1', peer: '0' });
  assert.equal(pool.Cancel('1'), true);
});

test('a waiting participant keeps the tags of its first call', () => {
  const pool = new Pairlot();
  pool.Match('1', '100', '10', '-10', ['x'], []);
  pool.Match('1', '100', '10', '-10', ['y'], ['z']);
  assert.equal(pool.Match('2', '100', '10', '-10', [], ['x']).peer, '0');
  pool.Cancel('2');
  assert.equal(pool.Match('3', '100', '10', '-10', ['z'], ['y']).peer, '1');
});

test('the repeat call still reads its tags', () => {
  const pool = fixture();
  assert.throws(() => pool.Match('1', '150', '0', '0', [5], []),
    { name: 'TypeError', message: 'A string was expected' });
  assertFixtureIntact(pool, '7');
});

test('tags longer than a short text are compared whole', () => {
  const long = 'x'.repeat(60) + '\u00e9'.repeat(30);
  for (const [blocked, pairs] of [[long, false], [long.slice(0, -1), true], [long + 'y', true]]) {
    const pool = new Pairlot();
    pool.Match('1', '100', '0', '0', [long], []);
    assert.equal(pool.Match('2', '100', '0', '0', [], [blocked]).peer, pairs ? '1' : '0', blocked.length);
  }
});

test('scores 0 and 2^64 - 1 never pair through wrap-around', () => {
  const cases = [
    // [waiting score, searcher score, range, lowerLimit, pairs]
    ['0', MAX, '9223372036854775807', '-9223372036854775808', false],
    [MAX, '0', '9223372036854775807', '-9223372036854775808', false],
    [MAX, '0', '-1', '-1', false],
    ['9223372036854775807', '0', '9223372036854775807', '0', true],
    ['1', '9223372036854775808', '9223372036854775807', '-9223372036854775808', true],
    ['0', '9223372036854775808', '9223372036854775807', '-9223372036854775808', false],
  ];
  for (const [waiting, searcher, range, lowerLimit, pairs] of cases) {
    const pool = new Pairlot();
    pool.Match('1', waiting, '0', '0', [], []);
    const { peer } = pool.Match('2', searcher, range, lowerLimit, [], []);
    assert.equal(peer, pairs ? '1' : '0', `${waiting} vs ${searcher}`);
  }
});

test('decimal arguments convert like strtoull', () => {
  const cases = [
    ['42', '42'], ['  42', '42'], ['\t\n+42', '42'], ['42abc', '42'], ['42.9', '42'],
    ['007', '7'], ['-1', MAX], [MAX, MAX], ['-18446744073709551615', '1'],
    // Texts longer than any short-text buffer convert the same way.
    [' '.repeat(100) + '42', '42'], ['42' + 'x'.repeat(100), '42'],
    ['42' + '\u00e9'.repeat(40), '42'], ['0'.repeat(100) + '42', '42'],
    ['-' + '0'.repeat(61) + '1', MAX],
  ];
  for (const [text, decimal] of cases) {
    assert.equal(new Pairlot().Match(text, '1', '0', '0', [], []).self, decimal, text);
  }
  const pool = new Pairlot();
  for (const text of ['5', ' 5', '5 apples', '+05', '\t'.repeat(70) + '5']) {
    pool.Match('5', '1', '0', '0', [], []);
    assert.equal(pool.Cancel(text), true, text);
  }
  // Scores go through the same conversion: -1 is the highest score.
  pool.Match('1', '-1', '0', '0', [], []);
  assert.equal(pool.Match('2', MAX, '0', '0', [], []).peer, '1');
});

test('Match refuses bad arguments and leaves the pool as it was', () => {
  const invalid = { name: 'TypeError', message: 'Pairlot::Match Parameters Invalid' };
  const notString = { name: 'TypeError', message: 'A string was expected' };
  const notDecimal = (name) => ({ name: 'TypeError', message: `Pairlot::Match ${name} is not a decimal number` });
  const sparse = [];
  sparse[1] = 'a';
  const throwing = ['a'];
  Object.defineProperty(throwing, 1, { get() { throw new Error('getter failed'); } });
  const cases = [
    [[], invalid],
    [['7', '100', '0', '0', []], invalid],
    [['7', '100', '0', '0', [], [], []], invalid],
    [[7, '100', '0', '0', [], []], invalid],
    [['7', 100, '0', '0', [], []], invalid],
    [['7', '100', 10n, '0', [], []], invalid],
    [['7', '100', '0', null, [], []], invalid],
    [['7', '100', '0', '0', 'a', []], invalid],
    [['7', '100', '0', '0', { length: 0 }, []], invalid],
    [['7', '100', '0', '0', [], undefined], invalid],
    [['7', '100', '0', '0', [1], []], notString],
    [['7', '100', '0', '0', ['a'], ['b', null]], notString],
    [['7', '100', '0', '0', sparse, []], notString],
    [['7', '100', '0', '0', throwing, []], { message: 'getter failed' }],
    [['abc', '100', '0', '0', [], []], notDecimal('id')],
    [['', '100', '0', '0', [], []], notDecimal('id')],
    [['18446744073709551616', '100', '0', '0', [], []], notDecimal('id')],
    [[' '.repeat(100), '100', '0', '0', [], []], notDecimal('id')],
    [['7', '1' + '0'.repeat(70), '0', '0', [], []], notDecimal('score')],
    [['7', '+', '0', '0', [], []], notDecimal('score')],
    [['7', '100', '- 1', '0', [], []], notDecimal('range')],
    [['7', '100', '0', '\u0664\u0662', [], []], notDecimal('lowerLimit')],
    [['0', '100', '0', '0', [], []], { name: 'RangeError', message: 'Pairlot::Match id must not be 0' }],
    [['-0', '100', '0', '0', [], []], { name: 'RangeError' }],
    // A waiting participant whose call fails neither moves nor leaves.
    [['1', '150', 'x', '0', [], []], notDecimal('range')],
    [['2', '100', '100', '-100', [], [{}]], notString],
  ];
  for (const [index, [args, expected]] of cases.entries()) {
    const pool = fixture();
    assert.throws(() => pool.Match(...args), expected, `case ${index}`);
    assertFixtureIntact(pool, '7');
  }
});

test('id 0 is never waiting', () => {
  assert.equal(new Pairlot().Cancel('0'), false);
});

test('Cancel withdraws a waiting participant once', () => {
  const pool = new Pairlot();
  assert.equal(pool.Cancel('5'), false);
  pool.Match('5', '100', '10', '-10', [], []);
  assert.equal(pool.Cancel('5'), true);
  assert.equal(pool.Cancel('5'), false);
  assert.equal(pool.Match('6', '100', '10', '-10', [], []).peer, '0');
});

test('Cancel refuses bad arguments and leaves the pool as it was', () => {
  const invalid = { name: 'TypeError', message: 'string param expected' };
  const cases = [
    [[], invalid],
    [[1], invalid],
    [['1', '2'], invalid],
    [[null], invalid],
    [[1n], invalid],
    [['x'], { name: 'TypeError', message: 'Pairlot::Cancel id is not a decimal number' }],
    [['18446744073709551616'], { name: 'TypeError', message: 'Pairlot::Cancel id is not a decimal number' }],
  ];
  for (const [args, expected] of cases) {
    const pool = fixture();
    assert.throws(() => pool.Cancel(...args), expected, `arguments ${args.length}: ${typeof args[0]}`);
    assertFixtureIntact(pool, '7');
  }
});

// Texts are read first into a 64-byte buffer, whose copy stops before a
// character that does not fit; a text that may have been cut is read again
// whole. Tags of 56 to 68 bytes that end in a character of each width from
// 1 to 4 bytes, and numbers of those lengths, must come through whole: two
// tags that differ only in their last character stay apart, and neither is
// taken for the prefix a cut would leave.
test('texts around the length of the short-text buffer come through whole', () => {
  const ends = { 1: ['y', 'z'], 2: ['\u00e9', '\u00e8'], 3: ['\u20ac', '\u20ad'], 4: ['\u{1F600}', '\u{1F601}'] };
  for (let bytes = 56; bytes <= 68; bytes++) {
    const number = `${'0'.repeat(bytes - 1)}7`;
    const pool = new Pairlot();
    assert.deepEqual(pool.Match(number, number, '0', '0', [], []), { self: '7', peer: '0' });
    assert.equal(pool.Cancel(number), true, `number of ${bytes} bytes`);
    for (const width of [1, 2, 3, 4]) {
      const prefix = 'x'.repeat(bytes - width);
      const [a, b] = ends[width].map((end) => prefix + end);
      const what = `${bytes} bytes ending in a character of ${width}`;
      assert.equal(Buffer.byteLength(a), bytes);
      pool.Match('1', '10', '0', '0', [a], []);
      assert.equal(pool.Match('2', '10', '0', '0', [], [b, prefix]).peer, '1', what);
      pool.Match('3', '10', '0', '0', [a], []);
      assert.equal(pool.Match('4', '10', '0', '0', [], [a]).peer, '0', what);
      assert.equal(pool.Cancel('3') && pool.Cancel('4'), true, what);
    }
  }
});
