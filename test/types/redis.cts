// A CommonJS consumer of pairlot/redis, with a client shaped as the redis package's.
import { EventEmitter, once } from 'node:events';
import {
  RedisQueue, type RedisClientLike, type RedisParticipant, type RedisParticipantStatus, type RedisPeer,
  type RedisQueueStats,
} from 'pairlot/redis';
import { createClient, createCluster } from 'redis';

interface Player extends RedisParticipant<{ name: string }> {
  id: string;
  score: number;
  socket: { send(text: string): void };
}

declare const client: RedisClientLike;

async function main(): Promise<number> {
  const queue = new RedisQueue<Player>({
    client,
    name: 'ranked/eu',
    window: (waitedMs, p) => ({ range: 50 + waitedMs / 100 + p.data.name.length }),
    acceptMs: 10_000,
    leaseMs: 2000,
    leaveAfterMs: 15_000,
    owner: false,
  });
  queue.on('pair', (mine, peer: RedisPeer<{ name: string }>, info) => mine.socket.send(peer.data.name + info.gap));
  queue.on('propose', (mine) => queue.accept(mine.id));
  queue.on('expire', (mine, reason) => mine.socket.send(reason));
  queue.on('acquired', ({ replayed }) => replayed);
  queue.on('lost', () => undefined);
  queue.on('requeue', (mine, reason) => mine.socket.send(reason));
  queue.on('warning', (error) => error.code);
  const emitter: EventEmitter = queue;
  emitter.setMaxListeners(20);
  const [acquired] = await once(queue, 'acquired');
  await queue.join({ id: 'user-8f3a', score: 1500, data: { name: 'ada' }, socket: { send() {} } }, { move: true, waitedMs: 5 });
  const away: boolean = (await queue.pause('user-8f3a')) && (await queue.resume('user-8f3a'));
  const status: RedisParticipantStatus<{ name: string }> | undefined = queue.status('user-8f3a');
  const partnerName: string | undefined = status?.partner?.data.name;
  await queue.join({ id: 'user-8f3a', score: 1500, data: { name: 'ada' }, socket: { send() {} } });
  const left: boolean = await queue.leave('user-8f3a');
  const stats: RedisQueueStats = await queue.stats();
  await queue.close();
  return stats.processes + stats.held + stats.strays + Number(left) + acquired.replayed + Number(away)
    + (partnerName?.length ?? 0);
}

// The redis package's own clients, a single node's and a cluster's.
function clients(): RedisQueue[] {
  const window = () => ({ range: 10 });
  return [
    new RedisQueue({ client: createClient({ url: 'redis://127.0.0.1:6379' }), name: 'q', window }),
    new RedisQueue({ client: createCluster({ rootNodes: [{ url: 'redis://127.0.0.1:7000' }] }), name: 'q', window }),
  ];
}

main();
clients();
