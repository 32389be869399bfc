'use strict';

// The pairing pool as a Node.js developer would write it without an addon:
// BigInt ids and scores, participants ordered by (score, id) in a B+ tree that
// iterates both ways, the same alternating search over at most 100 positions
// per side, and the same early stop once a side's scores are out of range.

const BTree = require('sorted-btree').default;

const U64 = 1n << 64n;
const SEARCH_ROUNDS = 100;
const DECIMAL = /^[ \t\n\v\f\r]*([+-]?)(\d+)/;

// strtoull base 10: blanks, an optional sign, digits; the rest is ignored.
function parseU64(text, name) {
  const m = DECIMAL.exec(text);
  const value = m === null ? U64 : BigInt(m[2]);
  if (value >= U64) throw new TypeError(`${name} is not a decimal number`);
  return m[1] === '-' ? (U64 - value) % U64 : value;
}

function readStrings(array) {
  const out = [];
  for (let i = 0; i < array.length; i++) {
    const s = array[i];
    if (typeof s !== 'string') throw new TypeError('A string was expected');
    out.push(s);
  }
  return out;
}

const byScoreThenId = (a, b) =>
  a.score < b.score ? -1 : a.score > b.score ? 1 : a.id < b.id ? -1 : a.id > b.id ? 1 : 0;

const sharesElement = (a, b) => a.some((t) => b.includes(t));

class JsPool {
  constructor() {
    this.tree = new BTree(undefined, byScoreThenId);
    this.byId = new Map();
  }

  Match(idText, scoreText, rangeText, lowerText, tags, blockedTags) {
    if (arguments.length !== 6 || typeof idText !== 'string' || typeof scoreText !== 'string' ||
        typeof rangeText !== 'string' || typeof lowerText !== 'string' ||
        !Array.isArray(tags) || !Array.isArray(blockedTags)) {
      throw new TypeError('Pairlot::Match Parameters Invalid');
    }
    const id = parseU64(idText, 'Pairlot::Match id');
    if (id === 0n) throw new RangeError('Pairlot::Match id must not be 0');
    const score = parseU64(scoreText, 'Pairlot::Match score');
    const range = BigInt.asIntN(64, parseU64(rangeText, 'Pairlot::Match range'));
    const lowerLimit = BigInt.asIntN(64, parseU64(lowerText, 'Pairlot::Match lowerLimit'));
    const ownTags = readStrings(tags);
    const refused = readStrings(blockedTags);

    let searcher = this.byId.get(id);
    if (searcher === undefined) {
      searcher = { id, score, tags: ownTags, blocked: refused };
    } else if (searcher.score !== score) {
      this.tree.delete(searcher);
      searcher.score = score;
    }

    const partner = this.search(searcher, range, lowerLimit);
    if (partner === undefined) {
      this.tree.set(searcher, true);
      this.byId.set(id, searcher);
      return { self: id.toString(), peer: '0' };
    }
    this.tree.delete(partner);
    this.byId.delete(partner.id);
    if (this.byId.delete(id)) this.tree.delete(searcher);
    return { self: id.toString(), peer: partner.id.toString() };
  }

  Cancel(idText) {
    if (arguments.length !== 1 || typeof idText !== 'string') {
      throw new TypeError('string param expected');
    }
    const id = parseU64(idText, 'Pairlot::Cancel id');
    const waiting = this.byId.get(id);
    if (waiting === undefined) return false;
    this.tree.delete(waiting);
    this.byId.delete(id);
    return true;
  }

  search(s, range, lowerLimit) {
    const low = -range > lowerLimit ? -range : lowerLimit < 0n ? lowerLimit : 0n;
    const fitsScore = (c) => {
      const d = c.score - s.score;
      return d >= low && d <= range;
    };
    const fitsTags = (c) => !sharesElement(s.tags, c.blocked) && !sharesElement(c.tags, s.blocked);
    const below = this.tree.entriesReversed(s, [], true);
    const above = this.tree.entries(s, []);
    let downOpen = true;
    let upOpen = true;
    let first = true;
    for (let round = 0; round < SEARCH_ROUNDS && (downOpen || upOpen); round++) {
      if (downOpen) {
        const next = below.next();
        if (next.done) {
          downOpen = false;
        } else if (!fitsScore(next.value[0])) {
          downOpen = false; // scores only fall further from here on
        } else if (fitsTags(next.value[0])) {
          return next.value[0];
        }
      }
      if (upOpen) {
        let next = above.next();
        if (first && !next.done && next.value[0].id === s.id) next = above.next();
        first = false;
        if (next.done) {
          upOpen = false;
        } else if (!fitsScore(next.value[0])) {
          upOpen = false;
        } else if (fitsTags(next.value[0])) {
          return next.value[0];
        }
      }
    }
    return undefined;
  }
}

module.exports = { JsPool };
