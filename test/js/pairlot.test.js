'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const pairlot = require('pairlot');
const { Pairlot } = pairlot;

test('the package exports Pairlot and nothing else', () => {
  assert.deepEqual(Object.keys(pairlot), ['Pairlot']);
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
  const receivers = [{}, Object.create(Pairlot.prototype), undefined, 5];
  for (const receiver of receivers) {
    assert.throws(() => pool.Match.call(receiver, '1', '1', '1', '1', [], []), Error);
    assert.throws(() => pool.Cancel.call(receiver, '1'), Error);
  }
  assert.deepEqual(pool.Match('1', '1', '1', '1', [], []), { self: '1', peer: '0' });
});
