// Declarations of pairlot/redis: one queue shared by many processes through Redis.

import { EventEmitter } from 'node:events';
import type {
  ExpireReason, Id, Integer, JoinOptions, PairInfo, Percentiles, QueueStats, RecordOption, RequeueReason, Window,
} from './index.cjs';

/**
 * What RedisQueue needs of a client: one of the `redis` package, connected
 * and configured (auth, TLS) by the app. The queue opens two more connections
 * with `duplicate()`, for its blocking reads, and closes those only.
 */
export interface RedisClientLike {
  sendCommand(args: readonly string[]): Promise<unknown>;
  duplicate(): RedisClientLike;
  connect(): Promise<unknown>;
  destroy(): void;
}

/** The same of a cluster client of the `redis` package (`createCluster`), for Redis Cluster. */
export interface RedisClusterLike {
  sendCommand(firstKey: string | undefined, isReadonly: boolean | undefined, args: string[]): Promise<unknown>;
  getSlotMaster(slot: number): unknown;
  duplicate(): RedisClusterLike;
  connect(): Promise<unknown>;
  destroy(): void;
}

/** A participant of a {@link RedisQueue}: the caller's own object, handed back as it is in its own process. */
export interface RedisParticipant<D = unknown> {
  /** Unique among those waiting or held in any process. */
  readonly id: Id;
  /** 0 to 2^64 - 1. */
  readonly score: Integer;
  readonly tags?: readonly string[];
  readonly blockedTags?: readonly string[];
  /** JSON that the peer's process receives with the pairing. */
  readonly data?: D;
}

/**
 * A participant as the other processes see it: `window()` in the owner gets
 * this, and a `'pair'` or `'propose'` gets it as the peer (a bigint id or
 * score comes as its decimal text).
 */
export interface RedisPeer<D = unknown> {
  id: string | number;
  score: string | number;
  tags: string[];
  data: D;
}

/** The type of a participant's data. */
export type DataOf<P> = P extends RedisParticipant<infer D> ? D : unknown;

/** The options of a {@link RedisQueue}; every process of the app passes the same ones. */
export interface RedisQueueOptions<D = unknown> {
  /** A connected client of the `redis` package (5 or later), on Redis 7.0 or later, or a cluster client. */
  client: RedisClientLike | RedisClusterLike;
  /** The queue's name; all its keys are under the hash tag `{name}`, so in one slot of a cluster. */
  name: string;
  /** The window after waiting `waitedMs`, asked in the owner (and at a join in the joining process). */
  window(waitedMs: number, participant: RedisPeer<D> & { blockedTags?: string[] }): Window;
  /** As in Queue; counted from the join's time in Redis, also across takeovers. Default `Infinity`. */
  maxWaitMs?: number;
  /** As in Queue: a ready check of this many ms. Default: no check. */
  acceptMs?: number;
  /** As in Queue; counted in the owner from the pause, and again from a takeover. Default `Infinity`. */
  awayMs?: number;
  /** As in Queue. Default false. */
  mutual?: boolean;
  /** How often the owner's queue searches again, in ms; 0: never. Default 1000. */
  sweepIntervalMs?: number;
  /** The owner's lease, in ms, renewed three times within it. Default 2000. */
  leaseMs?: number;
  /** A process's participants leave once this many ms have passed since its last heartbeat. Default 15000. */
  leaveAfterMs?: number;
  /** false: this process never owns the queue. Default true. */
  owner?: boolean;
  /**
   * As in Queue; this process writes while it owns the queue, each time it
   * becomes the owner after a header of its own. `close()` ends the stream.
   */
  record?: RecordOption;
}

/** The events of a {@link RedisQueue}. */
export interface RedisQueueEvents<P extends RedisParticipant, D = DataOf<P>> {
  /** In the process that joined `mine`: it is paired with `peer`; `info.waitedMs` is `[mine, peer]`. */
  pair: [mine: P, peer: RedisPeer<D>, info: PairInfo];
  /** With `acceptMs`, in the process that joined `mine`: a pairing found, both held until they accept. */
  propose: [mine: P, peer: RedisPeer<D>, info: PairInfo];
  /**
   * With `acceptMs`, in the process that joined `mine`: held, it waits again, as a Queue's `'requeue'`;
   * `'takeover'` when a new owner forgot the proposal.
   */
  requeue: [mine: P, reason: RequeueReason | 'takeover', info: { waitedMs: number }];
  /**
   * In the process that joined it: the participant has expired; `'removed'`
   * when this process was removed and it could not join again.
   */
  expire: [mine: P, reason: ExpireReason | 'removed'];
  /** This process has become the owner, having replayed `replayed` entries of earlier owners. */
  acquired: [event: { replayed: number }];
  /** This process was the owner and no longer is. */
  lost: [];
  /** `code` `'ERR_STRAY_ENTRY'`, in the owner: a stream entry dropped; `'ERR_HEARTBEAT_FAILED'`: a heartbeat failed. */
  warning: [error: Error & { code: string; entry?: string }];
  newListener: [eventName: string | symbol, listener: (...args: any[]) => void];
  removeListener: [eventName: string | symbol, listener: (...args: any[]) => void];
}

/** Where a participant stands, as {@link RedisQueue.status} tells it; `partner` is its peer while held. */
export interface RedisParticipantStatus<D = unknown> {
  state: 'waiting' | 'held' | 'away';
  /** Its wait so far, by this process's clock. */
  waitedMs: number;
  partner: RedisPeer<D> | null;
  accepted: boolean;
  /** While held: whether this process was told that the partner accepted. */
  partnerAccepted: boolean;
}

/** What {@link RedisQueue.stats} reports, for the whole queue, with the number of live processes. */
export interface RedisQueueStats extends Omit<QueueStats, 'away'> {
  processes: number;
  /** Stream entries the owner dropped, as the `'warning'` event reports them. */
  strays: number;
  /** Lines of this process's recording dropped. */
  recordDropped: number;
}

/**
 * One queue shared by the processes of an app through Redis. Every process
 * makes the same object; one of them at a time owns the queue by a lease.
 *
 * @example
 * ```ts
 * const queue = new RedisQueue<Player>({ client, name: 'ranked/eu', window: (waitedMs) => ({ range: 50 + waitedMs / 100 }) });
 * queue.on('pair', (mine, peer) => mine.socket.send(JSON.stringify(peer.data)));
 * await queue.join({ id: 'user-8f3a', score: 1500, data: { name: 'ada' }, socket });
 * ```
 */
export declare class RedisQueue<P extends RedisParticipant = RedisParticipant> extends EventEmitter<RedisQueueEvents<P>> {
  /** @throws TypeError or RangeError naming the option, with the codes of Queue's. */
  constructor(options: RedisQueueOptions<DataOf<P>>);

  /**
   * Adds a participant; resolves once its join is in Redis.
   * @throws (rejects) as Queue.join does for bad input, before anything is written; with `code`
   *   `'ERR_ALREADY_WAITING'` when the id is waiting or held in any process.
   */
  join(participant: P, options?: JoinOptions): Promise<void>;

  /** @returns true when the participant was waiting or held, and has left. */
  leave(id: Id): Promise<boolean>;

  /** @returns true when the participant was held by the proposal this process was told of, and had not accepted. */
  accept(id: Id): Promise<boolean>;

  /** @returns true when the participant was held; it leaves, and its partner waits again. */
  decline(id: Id): Promise<boolean>;

  /** As {@link Queue.pause}, for a participant of any process; @returns true when the owner did it. */
  pause(id: Id): Promise<boolean>;

  /** As {@link Queue.resume}, for a participant of any process; @returns true when the owner did it. */
  resume(id: Id): Promise<boolean>;

  /**
   * Where a participant this process joined stands, at once, from what this process was told;
   * undefined for one it did not join or that has had its outcome.
   */
  status(id: Id): RedisParticipantStatus<DataOf<P>> | undefined;

  /** The counts of the whole queue, from any process. */
  stats(): Promise<RedisQueueStats>;

  /**
   * Stops this process's part: its participants leave, once it has been told of every outcome decided
   * before; an owner then writes what it decided and hands the lease over.
   */
  close(): Promise<void>;

}

export type { Percentiles };
