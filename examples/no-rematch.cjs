'use strict';

// Avoiding rematches with a per-player tag: each player carries the tag
// 'player:<id>' and refuses those of its recent opponents. Tags are checked
// both ways, so two recent opponents never pair, whoever searches.

const { Queue } = require('pairlot');

const REMEMBERED = 3;            // opponents remembered per player
const PLAYERS = [1, 2, 3, 4];
const ROUNDS = 3;

const recent = new Map(PLAYERS.map((id) => [id, []]));
const met = new Set();
let rematches = 0;

const queue = new Queue({ window: () => ({ range: 100 }), sweepIntervalMs: 0 });
queue.on('pair', (a, b) => {
  for (const [self, other] of [[a, b], [b, a]]) {
    const opponents = recent.get(self.id);
    opponents.push(other.id);
    if (opponents.length > REMEMBERED) opponents.shift();
  }
  const pair = [a.id, b.id].sort().join('-');
  if (met.has(pair)) rematches++;
  met.add(pair);
  console.log(`${a.id} with ${b.id}`);
});

for (let round = 1; round <= ROUNDS; round++) {
  console.log(`round ${round}:`);
  for (const id of PLAYERS) {
    queue.join({
      id,
      score: 1500 + id,
      tags: [`player:${id}`],
      blockedTags: recent.get(id).map((opponent) => `player:${opponent}`),
    });
  }
}
console.log(`${met.size} different pairs, ${rematches} rematches`);
