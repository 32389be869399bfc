'use strict';

// One pool per queue. Players only meet players of the same mode and region,
// so each (mode, region) gets its own Pairlot: a search never walks past
// players of other queues, and tags stay free for finer preferences. Ids need
// only be unique within a pool, but the app must remember which queue a player
// is in to cancel it there.

const { Pairlot } = require('pairlot');

class Queues {
  constructor() {
    this.pools = new Map();      // 'mode/region' -> { pool, waiting }
    this.queueOf = new Map();    // player id -> 'mode/region' while waiting
  }

  // Returns the partner's id, or null when the player waits.
  join(id, score, mode, region, range, blockedTags = []) {
    if (this.queueOf.has(id)) throw new Error(`${id} is already queued`);
    const key = `${mode}/${region}`;
    let queue = this.pools.get(key);
    if (!queue) {
      queue = { pool: new Pairlot(), waiting: 0 };
      this.pools.set(key, queue);
    }
    const r = String(range);
    const { peer } = queue.pool.Match(id, String(score), r, '-' + r, [], blockedTags);
    if (peer === '0') {
      this.queueOf.set(id, key);
      queue.waiting++;
      return null;
    }
    this.queueOf.delete(peer);
    this.release(key, queue);
    return peer;
  }

  leave(id) {
    const key = this.queueOf.get(id);
    if (key === undefined) return false;
    const queue = this.pools.get(key);
    queue.pool.Cancel(id);
    this.queueOf.delete(id);
    this.release(key, queue);
    return true;
  }

  // An empty queue's pool is dropped, so queues that come and go (events,
  // custom modes) leave nothing behind once the pool is collected.
  release(key, queue) {
    queue.waiting--;
    if (queue.waiting === 0) this.pools.delete(key);
  }
}

const queues = new Queues();
const show = (label, peer) => console.log(`${label.padEnd(34)}${peer === null ? 'waits' : `paired with ${peer}`}`);

show('1: ranked eu 1500', queues.join('1', 1500, 'ranked', 'eu', 100));
show('2: casual eu 1500', queues.join('2', 1500, 'casual', 'eu', 100));
show('3: ranked na 1510', queues.join('3', 1510, 'ranked', 'na', 100));
show('4: ranked eu 1540', queues.join('4', 1540, 'ranked', 'eu', 100));
console.log(`queues with players waiting: ${[...queues.pools.keys()].join(', ')}`);
console.log(`2 leaves casual eu: ${queues.leave('2')}`);
show('5: casual eu 1200', queues.join('5', 1200, 'casual', 'eu', 100));
console.log(`queues with players waiting: ${[...queues.pools.keys()].join(', ')}`);
