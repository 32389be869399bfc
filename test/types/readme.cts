// The README's TypeScript examples, compiled under --strict: each block is
// copied as it stands there (test/queue/queue-readme.test.cjs checks that),
// after what they leave to the reader.
declare function startGame(a: Player, b: Player): void;
declare const socket: Player['socket'];

import { Queue, type Participant } from 'pairlot';   // or: const { Queue } = require('pairlot');

// A participant is your own object; the queue hands the same object back.
interface Player extends Participant {
  socket: { send(message: string): void };   // a WebSocket, say
}

const queue = new Queue<Player>({
  // The window after waiting waitedMs: +-50, widened by 25 a second, up to +-400.
  window: (waitedMs) => ({ range: Math.min(400, 50 + 25 * Math.floor(waitedMs / 1000)) }),
  sweepIntervalMs: 1000,  // everyone waiting searches again every second
  maxWaitMs: 120_000,     // and expires after two minutes
  mutual: true,           // pair only within both players' windows
});
queue.on('pair', (a, b) => startGame(a, b));
queue.on('expire', (player) => player.socket.send('no match found'));

queue.join({ id: 42, score: 1500, tags: ['eu'], blockedTags: ['cheater'], socket });
queue.leave(42);        // on disconnect: true if it was waiting
const { waiting, paired, waitMs } = queue.stats();   // for your metrics

import { Pairlot } from 'pairlot';   // or: const { Pairlot } = require('pairlot');

const pool = new Pairlot();
// Ids and scores are unsigned 64-bit integers written as decimal strings.
pool.Match('1', '1500', '50', '-50', ['eu'], []);      // { self: '1', peer: '0' }: 1 waits
pool.Match('2', '1480', '50', '-50', ['na'], ['eu']);  // { self: '2', peer: '0' }: 2 refuses eu
pool.Match('3', '1530', '50', '-50', ['eu'], []);      // { self: '3', peer: '1' }: 1 and 3 leave
pool.Cancel('2');                                      // true: 2 stops waiting

export { waiting, paired, waitMs };
