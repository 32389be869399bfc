// A CommonJS consumer of the Queue: participants of the caller's own type.
import { EventEmitter, once } from 'node:events';
import {
  Queue, type ExpireReason, type Id, type JoinOptions, type PairInfo, type Participant, type ParticipantStatus,
  type QueueOptions, type QueueStats, type RequeueReason, type WaitingEntry, type Window,
} from 'pairlot';

interface Player extends Participant {
  id: number | string;
  score: number;
  name: string;
}

const options: QueueOptions<Player> = {
  window: (waitedMs: number, player: Player): Window => ({ range: player.name.length + waitedMs / 100, lowerLimit: -Infinity }),
  sweepIntervalMs: 0,
  mutual: true,
  acceptMs: 10_000,
  now: () => Date.now(),
};
const queue = new Queue<Player>(options);
queue.on('pair', (a, b, info: PairInfo) => a.name + b.name + info.gap);
queue.on('propose', (a, b, { waitedMs: [waitA, waitB] }) => queue.accept(a.id) && waitA + waitB);
queue.on('expire', (player, reason: ExpireReason) => (reason === 'accept' ? player.name : reason));
queue.on('sweep', (pairs: number) => pairs);
queue.once('newListener', (eventName: string | symbol) => eventName);
queue.on('removeListener', (eventName, listener) => listener);
queue.off('error', (error: unknown) => error);
const partner: Player | null = queue.join({ id: 1, score: 1500, name: 'ada', tags: ['eu'] });
const carried: JoinOptions = { waitedMs: 1500 };
queue.join({ id: 'user-8f3a', score: 1500, name: 'bo' }, carried);
const list: WaitingEntry<Player>[] = queue.waiting();
const firstName: string | undefined = list[0]?.participant.name;
const declined: boolean = queue.decline('user-8f3a');
const anyId: Id = 7n;
const waiting: Player | undefined = queue.get('1');
const left: boolean = queue.leave(1n);
const pairs: number = queue.sweep();
const size: number = queue.size;
const stats: QueueStats = queue.stats();
const p99: number = stats.waitMs.p99 + stats.gap.p99 + stats.held + stats.proposed;
const id: string = Queue.canonicalId('007');
const listeners: number = queue.listenerCount('newListener');
queue.on('requeue', (player, reason: RequeueReason, { waitedMs }) => player.name + reason + waitedMs);
const paused: boolean = queue.pause(1) && queue.resume(1);
const status: ParticipantStatus<Player> | undefined = queue.status('1');
const opponent: string | undefined = status?.state === 'held' ? status.partner?.name : undefined;
queue.join({ id: 3, score: 1, name: 'cy' }, { waitedMs: 10, away: true });
const emitter: EventEmitter = queue;
queue.setMaxListeners(50);
async function firstPair(): Promise<void> {
  const [a, b] = await once(queue, 'pair');
  console.log(a, b, emitter);
}
queue.close();

// @ts-expect-error a requeue's reason is one of three
queue.on('requeue', (player, reason: 'wait') => reason);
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
// @ts-expect-error the reason is 'wait' or 'accept'
queue.on('expire', (player, reason: number) => reason);
// @ts-expect-error a wait is a number
queue.join({ id: 3, score: 1, name: 'cy' }, { waitedMs: '5' });
// @ts-expect-error acceptMs is a number
new Queue({ window: () => ({ range: 5 }), acceptMs: true });
// @ts-expect-error a sweep's listener gets a number
queue.on('sweep', (pairs: string) => pairs);
// @ts-expect-error size is read-only
queue.size = 3;

export { partner, waiting, left, pairs, size, p99, id, listeners, firstName, declined, anyId };

// A recording, to a file or with its ids hashed; its drops in stats().
import { createWriteStream } from 'node:fs';
const recorded = new Queue<Player>({ ...options, record: createWriteStream('traffic.ndjson') });
new Queue<Player>({ ...options, record: { stream: process.stdout, hashIds: { salt: 'pepper' } } });
const dropped: number = recorded.stats().recordDropped;
// @ts-expect-error a salt is a string
new Queue<Player>({ ...options, record: { stream: process.stdout, hashIds: { salt: 1 } } });
