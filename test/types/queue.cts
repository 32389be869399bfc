// A CommonJS consumer of the Queue: participants of the caller's own type.
import { Queue, type Participant, type QueueStats, type Window } from 'pairlot';

interface Player extends Participant {
  id: number;
  score: number;
  name: string;
}

const queue = new Queue<Player>({
  window: (waitedMs: number, player: Player): Window => ({ range: player.name.length + Math.floor(waitedMs), lowerLimit: -5n }),
  sweepIntervalMs: 0,
  mutual: true,
  now: () => Date.now(),
});
queue.on('pair', (a, b) => a.name + b.name);
queue.on('expire', (player) => player.name);
queue.on('sweep', (pairs: number) => pairs);
queue.once('newListener', (eventName: string | symbol) => eventName);
queue.on('removeListener', (eventName, listener) => listener);
queue.off('error', (error: unknown) => error);
const partner: Player | null = queue.join({ id: 1, score: 1500, name: 'ada', tags: ['eu'] });
const waiting: Player | undefined = queue.get('1');
const left: boolean = queue.leave(1n);
const pairs: number = queue.sweep();
const size: number = queue.size;
const stats: QueueStats = queue.stats();
const p99: number = stats.waitMs.p99;
const id: string = Queue.canonicalId('007');
const listeners: number = queue.listenerCount('newListener');
queue.close();

// @ts-expect-error window is required
new Queue({});
// @ts-expect-error a window has a range
new Queue({ window: () => ({ lowerLimit: 5 }) });
// @ts-expect-error a lowerLimit of null is refused; leave it out for the default
new Queue({ window: () => ({ range: 5, lowerLimit: null }) });
// @ts-expect-error steps are no option: mutual windows are exact
new Queue({ window: () => ({ range: 5 }), mutual: true, steps: [0, 10] });
// @ts-expect-error mutual is a boolean
new Queue({ window: () => ({ range: 5 }), mutual: 'yes' });
// @ts-expect-error the participant must be a Player
queue.join({ id: 2, score: 1500 });
// @ts-expect-error ids are integers, not objects
queue.leave({ id: 1 });
// @ts-expect-error ids are integers, not objects
Queue.canonicalId({ id: 1 });
// @ts-expect-error no such event
queue.on('paired', () => {});
// @ts-expect-error a sweep's listener gets a number
queue.on('sweep', (pairs: string) => pairs);
// @ts-expect-error size is read-only
queue.size = 3;

export { partner, waiting, left, pairs, size, p99, id, listeners };
