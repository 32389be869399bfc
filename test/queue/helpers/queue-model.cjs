'use strict';

// A reference queue written for clarity rather than speed: arrays scanned in
// full, bigints throughout. It assumes fewer than 100 waiting, so that the
// pool's search budget never cuts a search short.

const MIN_I64 = -(2n ** 63n);
const MAX_I64 = 2n ** 63n - 1n;

const canonical = (id) => (typeof id === 'string' ? id : String(id));

// A window bound as a bigint: numbers with a fraction rounded to the inside
// of the window, an infinity as the furthest bound there is.
function bound(value, inward) {
  if (value === Infinity) return MAX_I64;
  if (value === -Infinity) return MIN_I64;
  return BigInt(typeof value === 'number' ? inward(value) : value);
}

// { range, lowerLimit } as bigints, lowerLimit defaulting to -range.
function toWindow({ range, lowerLimit }) {
  const r = bound(range, Math.floor);
  return { range: r, lowerLimit: lowerLimit === undefined ? (r > 0n ? -r : 0n) : bound(lowerLimit, Math.ceil) };
}

// The pool's score test: d is the candidate's score minus the searcher's.
function fits(d, { range, lowerLimit }) {
  return d <= range && d >= -range && (d >= 0n || d >= lowerLimit);
}

const tagsAgree = (a, b) => !a.tags.some((t) => b.blocked.includes(t)) && !b.tags.some((t) => a.blocked.includes(t));

class ModelQueue {
  // listener(event) runs as each event is recorded, as a queue's listeners do.
  constructor({ window, maxWaitMs = Infinity, mutual = false, acceptMs = 0, awayMs = Infinity }, listener = () => {}) {
    this.window = window;
    this.maxWaitMs = maxWaitMs;
    this.awayMs = awayMs;
    this.mutual = mutual;
    this.acceptMs = acceptMs;
    this.listener = listener;
    this.all = [];     // everyone in the queue's care, waiting, held or away, in join order
    this.joins = 0;
    this.events = [];
    this.sweepPairs = 0;
  }

  emit(event) {
    this.events.push(event);
    this.listener(event);
  }

  find(id) {
    return this.all.find((s) => s.id === canonical(id));
  }

  get waiting() {
    return this.all.filter((s) => s.proposal === null && !s.away);
  }

  get away() {
    return this.all.filter((s) => s.away);
  }

  get held() {
    return this.all.filter((s) => s.proposal !== null);
  }

  remove(s) {
    this.all = this.all.filter((c) => c !== s);
    s.inPool = false;
  }

  // The searcher's window must hold the difference; with mutual windows, the
  // candidate's window as of its own latest search must hold it as seen from
  // the candidate.
  accepts(s, c) {
    const d = c.score - s.score;
    return tagsAgree(s, c) && fits(d, s.window) && (!this.mutual || fits(-d, c.window));
  }

  // The pool's order among those in it: by score then join order; the
  // nearest below, the nearest above, the second below, and so on.
  partnerOf(s) {
    const before = (a, b) => a.score < b.score || (a.score === b.score && a.number < b.number);
    const others = this.all.filter((c) => c !== s && c.inPool).sort((a, b) => (before(a, b) ? -1 : 1));
    const below = others.filter((c) => before(c, s)).reverse();
    const above = others.filter((c) => before(s, c));
    for (let i = 0; i < Math.max(below.length, above.length); i++) {
      for (const c of [below[i], above[i]]) if (c !== undefined && this.accepts(s, c)) return c;
    }
    return null;
  }

  // s searches with the window of its wait at `now`; the partner or null.
  search(s, now) {
    s.window = toWindow(this.window(now - s.joinedAt, s.participant));
    const partner = this.partnerOf(s);
    s.inPool = partner === null;
    if (partner !== null) this.found(s, partner, now);
    return partner;
  }

  found(s, partner, now) {
    partner.inPool = false;
    const d = partner.score - s.score;
    const info = { waitedMs: [now - s.joinedAt, now - partner.joinedAt], gap: Number(d < 0n ? -d : d) };
    if (this.acceptMs === 0) {
      this.remove(s);
      this.remove(partner);
      this.emit(['pair', s.participant, partner.participant, info]);
      return;
    }
    const proposal = { first: s, second: partner, at: now, info };
    for (const c of [s, partner]) {
      c.proposal = proposal;
      c.accepted = false;
    }
    this.emit(['propose', s.participant, partner.participant, info]);
  }

  // With move, the participant takes the place of one waiting or away under
  // its id, which expires, and its wait.
  join(participant, now, waitedMs = 0, away = false, move = false) {
    const replaced = move ? this.find(participant.id) : undefined;
    if (replaced !== undefined) {
      this.remove(replaced);
      this.emit(['expire', replaced.participant, 'moved']);
    }
    const s = {
      participant,
      id: canonical(participant.id),
      score: BigInt(participant.score),
      tags: participant.tags ?? [],
      blocked: participant.blockedTags ?? [],
      joinedAt: Math.min(replaced?.joinedAt ?? Infinity, now - waitedMs),
      number: ++this.joins,
      inPool: false,
      proposal: null,
      accepted: false,
      away,
      awaySince: now,
    };
    this.all.push(s);
    return away ? null : this.search(s, now)?.participant ?? null;
  }

  accept(id) {
    const s = this.find(id);
    if (s === undefined || s.proposal === null || s.accepted) return false;
    s.accepted = true;
    const { first, second, info } = s.proposal;
    if (first.accepted && second.accepted) {
      this.remove(first);
      this.remove(second);
      this.emit(['pair', first.participant, second.participant, info]);
    }
    return true;
  }

  decline(id, now, reason = 'declined') {
    const s = this.find(id);
    if (s === undefined || s.proposal === null) return false;
    const partner = this.dissolve(s);
    this.remove(s);
    this.requeue(partner, reason, now);
    return true;
  }

  leave(id, now) {
    const s = this.find(id);
    if (s === undefined) return false;
    if (s.proposal !== null) return this.decline(id, now, 'left');
    this.remove(s);
    return true;
  }

  // Ends s's proposal; its partner.
  dissolve(s) {
    const { first, second } = s.proposal;
    first.proposal = null;
    second.proposal = null;
    return s === first ? second : first;
  }

  pause(id, now) {
    const s = this.find(id);
    if (s === undefined || s.away) return false;
    const partner = s.proposal === null ? null : this.dissolve(s);
    s.away = true;
    s.awaySince = now;
    s.inPool = false;
    if (partner !== null) this.requeue(partner, 'declined', now);
    return true;
  }

  resume(id, now) {
    const s = this.find(id);
    if (s === undefined || !s.away) return false;
    s.away = false;
    this.comeBack(s, now);
    return true;
  }

  status(id, now) {
    const s = this.find(id);
    if (s === undefined) return undefined;
    const waitedMs = now - s.joinedAt;
    if (s.proposal === null) {
      return { state: s.away ? 'away' : 'waiting', waitedMs, partner: null, accepted: false, partnerAccepted: false };
    }
    const partner = s.proposal.first === s ? s.proposal.second : s.proposal.first;
    return { state: 'held', waitedMs, partner: partner.participant, accepted: s.accepted, partnerAccepted: partner.accepted };
  }

  // Back to waiting after a proposal fell through: told, then it searches.
  requeue(s, reason, now, sweep = null) {
    this.emit(['requeue', s.participant, reason, { waitedMs: now - s.joinedAt }]);
    return this.comeBack(s, now, sweep);
  }

  // Back to waiting, with its wait; it searches at once unless taken away.
  // In a sweep, that search is its turn.
  comeBack(s, now, sweep = null) {
    if (!this.all.includes(s) || s.proposal !== null || s.away) return null;
    s.searchedIn = sweep;
    return this.search(s, now);
  }

  sweep(now) {
    this.sweepPairs = 0;
    const sweep = {};
    for (const s of [...this.all]) {
      if (!this.all.includes(s) || (s.proposal === null && s.searchedIn === sweep)) continue;
      if (s.proposal !== null) {
        if (now - s.proposal.at >= this.acceptMs) this.timeOut(s.proposal, now, sweep);
        continue;
      }
      const expiry = now - s.joinedAt >= this.maxWaitMs ? 'wait' : s.away && now - s.awaySince >= this.awayMs ? 'away' : null;
      if (expiry !== null) {
        this.remove(s);
        this.emit(['expire', s.participant, expiry]);
        continue;
      }
      if (!s.away && this.search(s, now) !== null) this.sweepPairs++;
    }
    this.emit(['sweep', this.sweepPairs]);
    return this.sweepPairs;
  }

  timeOut({ first, second }, now, sweep) {
    for (const s of [first, second]) {
      s.proposal = null;
      if (!s.accepted) this.remove(s);
    }
    for (const s of [first, second]) if (!s.accepted) this.emit(['expire', s.participant, 'accept']);
    for (const s of [first, second]) {
      if (s.accepted && this.requeue(s, 'timeout', now, sweep) !== null) this.sweepPairs++;
    }
  }

  // Everyone in care, longest wait first, join order among equal waits.
  waitingList(now) {
    return [...this.all].sort((a, b) => a.joinedAt - b.joinedAt || a.number - b.number)
      .map((s) => ({ participant: s.participant, waitedMs: now - s.joinedAt, away: s.away }));
  }
}

module.exports = { ModelQueue, toWindow, fits, canonical };
