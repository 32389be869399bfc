'use strict';

// Queueing for several modes at once: one Queue per mode, the player's own
// object in each, and the first pairing in any mode takes both players out of
// the others.

const { Queue } = require('pairlot');

const queues = new Map(['ranked', 'casual'].map((mode) => [mode, new Queue({
  window: () => ({ range: 100 }),
  sweepIntervalMs: 0,
})]));

for (const [mode, queue] of queues) {
  queue.on('pair', (a, b) => {
    for (const other of queues.values()) {
      if (other === queue) continue;
      other.leave(a.id);
      other.leave(b.id);
    }
    console.log(`${mode}: ${a.name} with ${b.name}`);
  });
}

// Joins the modes in order of preference; a pairing at once ends the joining.
function join(player, modes) {
  for (const mode of modes) {
    if (queues.get(mode).join(player) !== null) return;
  }
}

join({ id: 1, name: 'ada', score: 1500 }, ['ranked', 'casual']);
join({ id: 2, name: 'bob', score: 1550 }, ['casual']);      // pairs with ada in casual
join({ id: 3, name: 'cy', score: 1520 }, ['ranked']);       // ada has left ranked: cy waits
join({ id: 4, name: 'dee', score: 1530 }, ['casual', 'ranked']);
for (const [mode, queue] of queues) console.log(`${mode}: ${queue.size} waiting`);
