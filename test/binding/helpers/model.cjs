'use strict';

// The reference pool the JS suite checks the addon against, written for
// clarity rather than speed, and a harness that runs every call on both.

const assert = require('node:assert/strict');
const { Pairlot, MutualPairlot } = require('pairlot');
const { seededRandom } = require('../../../examples/seeded-random.cjs');

const U64 = 1n << 64n;
const BUDGET = 100;

// Uniform draws in [0, 1) from a seed, the same sequence on every run.
const mulberry32 = (seed) => seededRandom(seed).random;

// strtoull in base 10: blanks, an optional sign, ASCII digits, the rest
// ignored; a minus negates modulo 2^64. Null when no digit is read or the
// digits exceed 2^64 - 1.
function parseDecimal(text) {
  const m = /^[ \t\n\v\f\r]*([+-]?)([0-9]+)/.exec(text);
  if (!m) return null;
  const v = BigInt(m[2]);
  if (v >= U64) return null;
  return m[1] === '-' ? (U64 - v) % U64 : v;
}

// The model is only handed texts that convert.
function toU64(text) {
  const v = parseDecimal(text);
  assert.ok(v !== null, `the model was given ${JSON.stringify(text)}, which does not convert`);
  return v;
}

const toI64 = (text) => BigInt.asIntN(64, toU64(text));
const tagKeys = (tags) => tags.map((t) => Buffer.from(t, 'utf8').toString('hex'));

class ModelPool {
  // mutual: every waiting participant keeps the window of its last call,
  // and a pairing must fit both windows, as in a MutualPairlot pool.
  constructor({ mutual = false } = {}) {
    this.mutual = mutual;
    this.waiting = []; // sorted by (score, id)
  }

  indexOf(id) {
    return this.waiting.findIndex((p) => p.id === id);
  }

  // First index whose (score, id) orders after the given key.
  insertionPoint(score, id) {
    const i = this.waiting.findIndex((p) => p.score > score || (p.score === score && p.id > id));
    return i === -1 ? this.waiting.length : i;
  }

  // Whether a window holds d, the other's score minus its owner's.
  static holds(d, range, lowerLimit) {
    const low = [-range, lowerLimit < 0n ? lowerLimit : 0n].reduce((a, b) => (a > b ? a : b));
    return d >= low && d <= range;
  }

  static acceptable(s, c, range, lowerLimit) {
    if (!ModelPool.holds(c.score - s.score, range, lowerLimit)) return false;
    if (s.tags.some((t) => c.blocked.includes(t))) return false;
    return !c.tags.some((t) => s.blocked.includes(t));
  }

  // Returns { self, peer, cutOff } where cutOff means an acceptable partner
  // existed but only outside the examined window.
  match(idText, scoreText, rangeText, lowerText, tags, blocked) {
    const id = toU64(idText);
    if (id === 0n) throw new RangeError('id must not be 0');
    const score = toU64(scoreText);
    const range = toI64(rangeText);
    const lowerLimit = toI64(lowerText);

    const at = this.indexOf(id);
    let searcher;
    if (at >= 0) {
      searcher = this.waiting.splice(at, 1)[0];
      searcher.score = score;
    } else {
      searcher = { id, score, tags: tagKeys(tags), blocked: tagKeys(blocked) };
    }
    Object.assign(searcher, { range, lowerLimit });

    const pos = this.insertionPoint(score, id);
    const ok = (c) => ModelPool.acceptable(searcher, c, range, lowerLimit) &&
      (!this.mutual || ModelPool.holds(score - c.score, c.range, c.lowerLimit));
    let partner = -1;
    for (let r = 0; r < BUDGET && partner < 0; r++) {
      if (pos - 1 - r >= 0 && ok(this.waiting[pos - 1 - r])) partner = pos - 1 - r;
      else if (pos + r < this.waiting.length && ok(this.waiting[pos + r])) partner = pos + r;
    }

    if (partner < 0) {
      const cutOff = this.waiting.some(ok);
      this.waiting.splice(pos, 0, searcher);
      return { self: String(id), peer: '0', cutOff, below: pos, above: this.waiting.length - 1 - pos };
    }
    const peer = this.waiting.splice(partner, 1)[0];
    return { self: String(id), peer: String(peer.id), cutOff: false };
  }

  cancel(idText) {
    const at = this.indexOf(toU64(idText));
    if (at < 0) return false;
    this.waiting.splice(at, 1);
    return true;
  }
}

// Runs one call on both pools and compares; every failure names seed, step and call.
class Harness {
  // mutual: a MutualPairlot pool against the mutual model.
  constructor(seed, { mutual = false } = {}) {
    this.seed = seed;
    this.step = 0;
    this.pool = mutual ? new MutualPairlot() : new Pairlot();
    this.model = new ModelPool({ mutual });
  }

  // Names the seed, the step and the call, then counts the step.
  where(method, args) {
    const call = `${method}(${args.map((a) => JSON.stringify(a)).join(', ')})`;
    return `seed ${this.seed} step ${this.step++}: ${call}`;
  }

  match(...args) {
    const where = this.where('Match', args);
    const expected = this.model.match(...args);
    let got;
    try {
      got = this.pool.Match(...args);
    } catch (err) {
      assert.fail(`${where} threw ${err}`);
    }
    assert.deepEqual(got, { self: expected.self, peer: expected.peer }, where);
    return expected;
  }

  matchZero(...args) {
    const where = this.where('Match', args);
    assert.throws(() => this.model.match(...args), RangeError, where);
    assert.throws(() => this.pool.Match(...args), RangeError, where);
  }

  cancel(idText) {
    const where = this.where('Cancel', [idText]);
    const expected = this.model.cancel(idText);
    assert.equal(this.pool.Cancel(idText), expected, where);
    return expected;
  }

  // Withdraws everyone the model holds, then checks the addon holds nobody else.
  drain(absentIds) {
    const ids = this.model.waiting.map((p) => String(p.id));
    for (const id of ids) assert.equal(this.cancel(id), true);
    for (const id of [...ids, ...absentIds]) assert.equal(this.cancel(id), false);
  }
}

module.exports = { U64, BUDGET, mulberry32, parseDecimal, toU64, ModelPool, Harness };
