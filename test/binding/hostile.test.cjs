'use strict';

// Random call sequences with hostile arguments mixed in, run against the
// addon and the reference pool. Every call either gives the model's result
// or throws the documented error; since later calls (and the final drain)
// must still agree with the model, a throwing call must have changed nothing.

const test = require('node:test');
const assert = require('node:assert/strict');
const { parseArgs } = require('node:util');
const fc = require('fast-check');
const { Pairlot } = require('pairlot');
const { ModelPool, parseDecimal } = require('./helpers/model.cjs');

// Fixed seeds; a failure prints a seed and a path, replayed with
// node test/binding/hostile.test.cjs --seed <seed> --path <path>
const { values: given } = parseArgs({ options: { seed: { type: 'string' }, path: { type: 'string' } } });
const replay = given.seed === undefined ? {} : { seed: Number(given.seed), path: given.path };

// Recipes name the 1 MiB texts, so that a counterexample prints short.
const MIB = 1 << 20;
const HUGE = { '<1 MiB tag>': 'x'.repeat(MIB), '<1 MiB of zeros, then 7>': `${'0'.repeat(MIB)}7` };
const expand = (value) => HUGE[value] ?? value;

class GetterFault extends Error {}

// Arguments are drawn as plain recipes and built afresh for each side,
// because the getters of a hostile array change the array as it is read.

const digitTexts = (max) => fc.oneof(
  { weight: 8, arbitrary: fc.integer({ min: 0, max }).map(String) },
  { weight: 1, arbitrary: fc.integer({ min: 0, max }).map((n) => `000${n}`) },
  {
    weight: 2,
    arbitrary: fc.constantFrom(
      '18446744073709551615', '18446744073709551616', '99999999999999999999999',
      '9223372036854775807', '9223372036854775808', '',
      '\u0664\u0662', '\uff17', // Arabic-Indic and fullwidth digits are not digits here
    ),
  },
);

// Decimal texts: blanks (and a no-break space, which is not one), signs,
// digits, trailing junk, NUL bytes and lone surrogates.
const decimalText = (max) => fc.oneof(
  { weight: 30, arbitrary: fc.integer({ min: 0, max }).map(String) },
  {
    weight: 6,
    arbitrary: fc.tuple(
      fc.constantFrom('', '', ' ', '\t\n', '\v\f\r', '\u00a0', '\u0000', '\uD800'),
      fc.constantFrom('', '', '+', '-', '+-', '--', '- '),
      digitTexts(max),
      fc.constantFrom('', '', 'abc', ' 1', '\u0000 9', '.5', 'e3', '\uDC00', '\u0664'),
    ).map((parts) => parts.join('')),
  },
  { weight: 1, arbitrary: fc.constant('<1 MiB of zeros, then 7>') },
);

const NOT_STRINGS = [5, 5n, null, undefined, true, {}, ['5'], new String('5'), () => '5'];
const NOT_ARRAYS = ['a', null, undefined, 7, { length: 1, 0: 'a' }, new Uint8Array(2), new Set(['a'])];
const NOT_STRING_ELEMENTS = [1, 1n, null, undefined, {}, ['a'], new String('a'), Symbol('a')];
const TAGS = ['a', 'b', '', 'a\u0000b', '\u00e9', 'e\u0301', '\uD800', '\uDC00', ' a'];

const numericArg = (max) => fc.oneof(
  { weight: 20, arbitrary: decimalText(max) },
  { weight: 1, arbitrary: fc.constantFrom(...NOT_STRINGS) },
);

const tag = fc.oneof({ weight: 40, arbitrary: fc.constantFrom(...TAGS) },
  { weight: 1, arbitrary: fc.constant('<1 MiB tag>') });

// One of: a plain array, a hole, a throwing getter, a getter that makes the
// array grow or shrink, one that calls Match or Cancel on the same pool, a
// non-string element, or no array at all.
const stringsRecipe = fc.oneof(
  { weight: 40, arbitrary: fc.record({ kind: fc.constant('plain'), items: fc.array(tag, { maxLength: 3 }) }) },
  {
    weight: 6,
    arbitrary: fc.record({
      kind: fc.constantFrom('hole', 'throwing', 'growing', 'shrinking', 'reentrant', 'element'),
      items: fc.array(tag, { minLength: 1, maxLength: 4 }),
      at: fc.nat(3),
      extra: fc.array(tag, { maxLength: 3 }),
      by: fc.integer({ min: 1, max: 4 }),
      element: fc.constantFrom(...NOT_STRING_ELEMENTS),
      reentry: fc.record({
        method: fc.constantFrom('match', 'cancel'),
        id: fc.integer({ min: 1, max: 12 }).map(String),
        score: fc.integer({ min: 0, max: 10 }).map(String),
      }),
    }),
  },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant('none'), value: fc.constantFrom(...NOT_ARRAYS) }) },
);

// pool is the side the array is built for: { match, cancel } of the addon
// or of the model, each logging its result.
function buildStrings(recipe, pool) {
  if (recipe.kind === 'none') return recipe.value;
  const array = recipe.items.map(expand);
  if (recipe.kind === 'plain') return array;
  const at = recipe.at % array.length;
  const value = array[at];
  const getter = {
    hole: null,
    throwing: () => { throw new GetterFault(`element ${at}`); },
    growing: () => { array.push(...recipe.extra); return value; },
    shrinking: () => { array.length = Math.max(0, array.length - recipe.by); return value; },
    reentrant: () => {
      const { method, id, score } = recipe.reentry;
      if (method === 'match') pool.match(id, score, '3', '-3', [], []);
      else pool.cancel(id);
      return value;
    },
    element: () => recipe.element,
  }[recipe.kind];
  if (getter === null) delete array[at];
  else Object.defineProperty(array, at, { get: getter, configurable: true, enumerable: true });
  return array;
}

// Most calls have the right number of arguments; some lose or gain a few.
const arity = fc.oneof({ weight: 15, arbitrary: fc.constant(0) },
  { weight: 1, arbitrary: fc.integer({ min: -6, max: 2 }) });

const ID_MAX = 12;
const matchCall = fc.record({
  method: fc.constant('Match'),
  numbers: fc.tuple(numericArg(ID_MAX), numericArg(10), numericArg(8), numericArg(8)),
  // Whether to put a minus before the range's and the lower limit's digits:
  // mostly a positive range and a negative lower limit, so that pairs form.
  negate: fc.tuple(fc.constantFrom(false, false, false, true), fc.constantFrom(true, true, true, false)),
  tags: stringsRecipe,
  blocked: stringsRecipe,
  arity,
});
const cancelCall = fc.record({ method: fc.constant('Cancel'), id: numericArg(ID_MAX), arity });
const call = fc.oneof({ weight: 3, arbitrary: matchCall }, { weight: 1, arbitrary: cancelCall });

function withArity(args, change) {
  if (change < 0) return args.slice(0, Math.max(0, args.length + change));
  return [...args, ...Array.from({ length: change }, (_, i) => String(i))];
}

function buildArgs(recipe, pool) {
  if (recipe.method === 'Cancel') return withArity([expand(recipe.id)], recipe.arity);
  const [id, score, range, lower] = recipe.numbers.map(expand);
  const signed = (text, negate) => (negate && typeof text === 'string' && /^[0-9]/.test(text) ? `-${text}` : text);
  const args = [id, score, signed(range, recipe.negate[0]), signed(lower, recipe.negate[1]),
    buildStrings(recipe.tags, pool), buildStrings(recipe.blocked, pool)];
  return withArity(args, recipe.arity);
}

// Reads an array as the addon does: the length again before every element.
function readStrings(array) {
  const strings = [];
  for (let i = 0; i < array.length; i++) {
    const value = array[i];
    if (typeof value !== 'string') throw new TypeError('A string was expected');
    strings.push(value);
  }
  return strings;
}

// The documented outcome of a call: its checks in the addon's order, then
// the model's result.
function expectMatch(model, args) {
  if (args.length !== 6 || !args.slice(0, 4).every((a) => typeof a === 'string')
      || !Array.isArray(args[4]) || !Array.isArray(args[5])) {
    throw new TypeError('Pairlot::Match Parameters Invalid');
  }
  ['id', 'score', 'range', 'lowerLimit'].forEach((name, i) => {
    const value = parseDecimal(args[i]);
    if (value === null) throw new TypeError(`Pairlot::Match ${name} is not a decimal number`);
    if (i === 0 && value === 0n) throw new RangeError('Pairlot::Match id must not be 0');
  });
  const tags = readStrings(args[4]);
  const blocked = readStrings(args[5]);
  const { self, peer } = model.match(...args.slice(0, 4), tags, blocked);
  return { self, peer };
}

function expectCancel(model, args) {
  if (args.length !== 1 || typeof args[0] !== 'string') throw new TypeError('string param expected');
  if (parseDecimal(args[0]) === null) throw new TypeError('Pairlot::Cancel id is not a decimal number');
  return model.cancel(args[0]);
}

function outcome(run) {
  try {
    return { value: run() };
  } catch (error) {
    return { error };
  }
}

let pairings = 0;

function runSequence(calls) {
  const pool = new Pairlot();
  const model = new ModelPool();
  const modelSide = {
    log: [],
    match(...args) { const { self, peer } = model.match(...args); this.log.push({ self, peer }); },
    cancel(id) { this.log.push(model.cancel(id)); },
  };
  const poolSide = {
    log: [],
    match(...args) { this.log.push(pool.Match(...args)); },
    cancel(id) { this.log.push(pool.Cancel(id)); },
  };
  calls.forEach((recipe, step) => {
    const expected = outcome(() => (recipe.method === 'Match' ? expectMatch : expectCancel)(model, buildArgs(recipe, modelSide)));
    const got = outcome(() => pool[recipe.method](...buildArgs(recipe, poolSide)));
    assert.deepEqual(poolSide.log, modelSide.log, `${fc.stringify(recipe)}: calls from a getter`);
    const where = `step ${step}: ${fc.stringify(recipe)}`;
    if (expected.error === undefined) {
      assert.equal(got.error, undefined, `${where} threw ${got.error}`);
      assert.deepEqual(got.value, expected.value, where);
      if (got.value.peer !== undefined && got.value.peer !== '0') pairings++;
    } else {
      assert.ok(got.error instanceof Error, `${where} did not throw ${expected.error}`);
      assert.equal(got.error.constructor, expected.error.constructor, where);
      assert.equal(got.error.message, expected.error.message, where);
    }
  });
  // Whoever the model holds is waiting in the pool, and nobody else.
  const waiting = model.waiting.map((p) => String(p.id));
  for (const id of waiting) assert.equal(pool.Cancel(id), true, `${id} was lost`);
  for (let id = 1; id <= ID_MAX; id++) assert.equal(pool.Cancel(String(id)), false, `${id} was added`);
}

test('hostile call sequences agree with the model, and a throwing call changes nothing', () => {
  fc.assert(fc.property(fc.array(call, { minLength: 10, maxLength: 60 }), runSequence),
    { seed: 20261220, numRuns: 300, ...replay });
  assert.ok(pairings > 100, `only ${pairings} pairings: the calls are too hostile to test matching`);
});
