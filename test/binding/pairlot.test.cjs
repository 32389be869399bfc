'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const pairlot = require('pairlot');
const { Pairlot, MutualPairlot } = pairlot;

test('the package exports Pairlot, MutualPairlot and Queue and nothing else', () => {
  assert.deepEqual(Object.keys(pairlot), ['Pairlot', 'MutualPairlot', 'Queue']);
  assert.equal(typeof Pairlot, 'function');
  assert.equal(Pairlot.name, 'Pairlot');
  assert.equal(require(path.join(__dirname, '..', '..')), pairlot);
});

test('Match and Cancel are the only prototype methods', () => {
  assert.deepEqual(Object.getOwnPropertyNames(Pairlot.prototype).sort(),
    ['Cancel', 'Match', 'constructor']);
});

test('constructor arguments are ignored', () => {
  const pool = new Pairlot(42, 'ignored', { size: 1 });
  assert.deepEqual(pool.Match('1', '100', '10', '-10', [], []), { self: '1', peer: '0' });
  assert.deepEqual(pool.Match('2', '105', '10', '-10', [], []), { self: '2', peer: '1' });
});

test('calling Pairlot without new throws', () => {
  assert.throws(() => Pairlot(), {
    name: 'TypeError',
    message: "Class constructors cannot be invoked without 'new'",
  });
});

test('pools share no participants', () => {
  const a = new Pairlot();
  const b = new Pairlot();
  assert.equal(a.Match('1', '100', '10', '-10', [], []).peer, '0');
  assert.equal(b.Match('2', '100', '10', '-10', [], []).peer, '0');
  assert.equal(b.Cancel('1'), false);
  assert.equal(a.Match('3', '100', '10', '-10', [], []).peer, '1');
  assert.equal(b.Match('4', '100', '10', '-10', [], []).peer, '2');
});

test('methods called on something that is not a pool throw', () => {
  const pool = new Pairlot();
  // Bun's own receiver check throws an Error 'Invalid argument' before the addon runs.
  const illegal = process.versions.bun ? { name: 'Error', message: 'Invalid argument' }
    : { name: 'TypeError', message: 'Illegal invocation' };
  const receivers = [{}, Object.create(Pairlot.prototype), Pairlot.prototype, Pairlot, undefined, null, 5];
  for (const receiver of receivers) {
    assert.throws(() => pool.Match.call(receiver, '1', '1', '1', '1', [], []), illegal);
    assert.throws(() => pool.Cancel.call(receiver, '1'), illegal);
  }
  // A pool of the other class passes Bun's check, and the addon's own refuses it.
  for (const [Class, other] of [[Pairlot, new MutualPairlot()], [MutualPairlot, pool]]) {
    const notA = process.versions.bun
      ? { name: 'TypeError', message: `${Class.name} method called on an object that is not a ${Class.name}` }
      : { name: 'TypeError', message: 'Illegal invocation' };
    assert.throws(() => Class.prototype.Match.call(other, '1', '1', '1', '1', [], []), notA);
    assert.throws(() => Class.prototype.Cancel.call(other, '1'), notA);
  }
  assert.deepEqual(pool.Match('1', '1', '1', '1', [], []), { self: '1', peer: '0' });
});

test('an instance of a subclass is a pool of its own', () => {
  class RankedPool extends Pairlot {
    constructor(name) {
      super();
      this.name = name;
    }

    Match(...args) {
      return { ...super.Match(...args), pool: this.name };
    }
  }
  const ranked = new RankedPool('ranked');
  const plain = new Pairlot();
  assert.deepEqual(ranked.Match('1', '100', '10', '-10', [], []), { self: '1', peer: '0', pool: 'ranked' });
  assert.equal(plain.Match('2', '100', '10', '-10', [], []).peer, '0');
  assert.equal(Pairlot.prototype.Match.call(ranked, '3', '105', '10', '-10', [], []).peer, '1');
  assert.equal(ranked.Cancel('2'), false);
  ranked.Match('4', '7', '0', '0', [], []);
  assert.equal(ranked.Cancel('4'), true);
});
