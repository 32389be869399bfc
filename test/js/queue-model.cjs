'use strict';

// A reference queue written for clarity rather than speed: arrays scanned in
// full, bigints throughout. It assumes fewer than 100 waiting, so that the
// pool's search budget never cuts a search short.

// { range, lowerLimit } as bigints, lowerLimit defaulting to -range.
function toWindow({ range, lowerLimit }) {
  const r = BigInt(range);
  return { range: r, lowerLimit: lowerLimit === undefined ? (r > 0n ? -r : 0n) : BigInt(lowerLimit) };
}

// The pool's score test: d is the candidate's score minus the searcher's.
function fits(d, { range, lowerLimit }) {
  return d <= range && d >= -range && (d >= 0n || d >= lowerLimit);
}

const tagsAgree = (a, b) => !a.tags.some((t) => b.blocked.includes(t)) && !b.tags.some((t) => a.blocked.includes(t));

class ModelQueue {
  // listener(event) runs as each event is recorded, as a queue's listeners do.
  constructor({ window, maxWaitMs = Infinity, mutual = false }, listener = () => {}) {
    this.window = window;
    this.maxWaitMs = maxWaitMs;
    this.mutual = mutual;
    this.listener = listener;
    this.waiting = []; // in join order
    this.events = [];
  }

  emit(event) {
    this.events.push(event);
    this.listener(event);
  }

  // The searcher's window must hold the difference; with mutual windows, the
  // candidate's window as of its own latest search must hold it as seen from
  // the candidate.
  accepts(s, c) {
    const d = c.score - s.score;
    return tagsAgree(s, c) && fits(d, s.window) && (!this.mutual || fits(-d, c.window));
  }

  // The pool's order: candidates by score then id; the nearest below, the
  // nearest above, the second below, and so on.
  find(s) {
    const before = (a, b) => a.score < b.score || (a.score === b.score && a.id < b.id);
    const others = this.waiting.filter((c) => c !== s).sort((a, b) => (before(a, b) ? -1 : 1));
    const below = others.filter((c) => before(c, s)).reverse();
    const above = others.filter((c) => before(s, c));
    for (let i = 0; i < Math.max(below.length, above.length); i++) {
      for (const c of [below[i], above[i]]) if (c !== undefined && this.accepts(s, c)) return c;
    }
    return null;
  }

  pairWith(s) {
    const partner = this.find(s);
    if (partner === null) return null;
    this.waiting = this.waiting.filter((c) => c !== s && c !== partner);
    this.emit(['pair', s.participant, partner.participant]);
    return partner;
  }

  join(participant, now) {
    const s = {
      participant,
      id: BigInt(participant.id),
      score: BigInt(participant.score),
      tags: participant.tags ?? [],
      blocked: participant.blockedTags ?? [],
      joinedAt: now,
      window: toWindow(this.window(0, participant)),
    };
    const partner = this.pairWith(s);
    if (partner !== null) return partner.participant;
    this.waiting.push(s);
    return null;
  }

  leave(id) {
    const before = this.waiting.length;
    this.waiting = this.waiting.filter((c) => c.id !== BigInt(id));
    return this.waiting.length < before;
  }

  sweep(now) {
    let pairs = 0;
    for (const s of [...this.waiting]) {
      if (!this.waiting.includes(s)) continue;
      const waitedMs = now - s.joinedAt;
      if (waitedMs >= this.maxWaitMs) {
        this.waiting = this.waiting.filter((c) => c !== s);
        this.emit(['expire', s.participant]);
        continue;
      }
      s.window = toWindow(this.window(waitedMs, s.participant));
      if (this.pairWith(s) !== null) pairs++;
    }
    this.emit(['sweep', pairs]);
    return pairs;
  }
}

module.exports = { ModelQueue, toWindow, fits };
