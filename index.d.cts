/**
 * The outcome of {@link Pairlot.Match}: the participant's id and its
 * partner's, both as plain decimal strings.
 */
export interface MatchResult {
  /** The participant's id in plain decimal form (`'007'` comes back as `'7'`). */
  self: string;
  /** The partner's id in plain decimal form, or `'0'` when nobody was paired and the participant waits. */
  peer: string;
}

/**
 * An in-memory waiting pool that pairs participants by score window and tags.
 *
 * Each pool is separate: a participant announced to one is never paired by
 * another. Ids and scores are unsigned 64-bit integers written as decimal
 * strings; numbers are read as C's `strtoull` reads base 10. A call that
 * throws leaves the pool exactly as it was. A pool is not safe to share
 * between threads; it is freed when the object is garbage-collected.
 *
 * @example
 * ```ts
 * const pool = new Pairlot();
 * pool.Match('1', '1500', '50', '-50', ['eu'], []); // { self: '1', peer: '0' }
 * pool.Match('2', '1530', '50', '-50', ['eu'], []); // { self: '2', peer: '1' }
 * ```
 */
export declare class Pairlot {
  /**
   * Creates an empty pool. Arguments are ignored.
   *
   * @throws TypeError `Class constructors cannot be invoked without 'new'` when called without `new`.
   */
  constructor(...ignored: unknown[]);

  /**
   * Announces a participant. If an acceptable partner is waiting, both leave
   * the pool; otherwise the participant waits. A waiting participant may call
   * again with its id (for instance with a wider `range`); it keeps the tags
   * of its first call.
   *
   * @param id - Decimal participant id, 1 to 2^64 - 1, unique within the pool.
   * @param score - Decimal score, 0 to 2^64 - 1.
   * @param range - Decimal signed 64-bit integer: the largest allowed absolute score difference.
   * @param lowerLimit - Decimal signed 64-bit integer: the smallest allowed difference
   *   (partner's score minus this score) for a lower-scored partner; `'-50'` admits partners up to 50 below.
   * @param tags - The participant's own tags.
   * @param blockedTags - Tags the participant refuses in a partner (checked both ways).
   * @returns A new `{ self, peer }` object; `peer` is `'0'` when the participant waits.
   * @throws TypeError `Pairlot::Match Parameters Invalid` when there are not six arguments,
   *   one of the first four is not a string, or `tags` or `blockedTags` is not an array.
   * @throws TypeError `A string was expected` when an element of `tags` or `blockedTags` is not a string.
   * @throws TypeError `Pairlot::Match id is not a decimal number` (or `score`, `range`, `lowerLimit`)
   *   when a numeric argument has no leading digits or exceeds 2^64 - 1.
   * @throws RangeError `Pairlot::Match id must not be 0` when `id` is 0.
   * @throws Error when memory runs out; the pool is left as it was.
   */
  Match(
    id: string,
    score: string,
    range: string,
    lowerLimit: string,
    tags: readonly string[],
    blockedTags: readonly string[],
  ): MatchResult;

  /**
   * Withdraws a waiting participant.
   *
   * @param id - Decimal participant id.
   * @returns `true` when it was waiting and has left the pool, `false` when no participant with that id was waiting.
   * @throws TypeError `string param expected` when there is not exactly one argument or it is not a string.
   * @throws TypeError `Pairlot::Cancel id is not a decimal number` when `id` has no leading digits or exceeds 2^64 - 1.
   */
  Cancel(id: string): boolean;
}

/**
 * A waiting pool like {@link Pairlot}, in which every waiting participant also
 * keeps the window (`range`, `lowerLimit`) of its last `Match` call, and a
 * pairing must fit both windows: the searcher's holds the partner's score
 * minus its own, and the partner's kept window holds the searcher's score
 * minus the partner's, each read as `Pairlot` reads a window, asymmetric and
 * exact. The search is otherwise `Pairlot`'s.
 *
 * @example
 * ```ts
 * const pool = new MutualPairlot();
 * pool.Match('1', '1500', '50', '-50', [], []); // { self: '1', peer: '0' }
 * pool.Match('2', '1530', '400', '-400', [], []); // { self: '2', peer: '1' }
 * pool.Match('3', '1000', '10', '-10', [], []); // { self: '3', peer: '0' }
 * pool.Match('4', '1030', '400', '-400', [], []); // { self: '4', peer: '0' }: 3 refuses 30
 * ```
 */
export declare class MutualPairlot {
  /**
   * Creates an empty pool. Arguments are ignored.
   *
   * @throws TypeError `Class constructors cannot be invoked without 'new'` when called without `new`.
   */
  constructor(...ignored: unknown[]);

  /**
   * Announces a participant, as {@link Pairlot.Match} does, with the window
   * of this call kept for the participant while it waits. A waiting
   * participant that calls again keeps the tags of its first call and takes
   * this call's window, paired or not.
   *
   * @param id - Decimal participant id, 1 to 2^64 - 1, unique within the pool.
   * @param score - Decimal score, 0 to 2^64 - 1.
   * @param range - Decimal signed 64-bit integer: the largest allowed absolute score difference, both ways.
   * @param lowerLimit - Decimal signed 64-bit integer: the smallest allowed difference
   *   (other's score minus this score) for a lower-scored partner, both ways.
   * @param tags - The participant's own tags.
   * @param blockedTags - Tags the participant refuses in a partner (checked both ways).
   * @returns A new `{ self, peer }` object; `peer` is `'0'` when the participant waits.
   * @throws TypeError `MutualPairlot::Match Parameters Invalid` when there are not six arguments,
   *   one of the first four is not a string, or `tags` or `blockedTags` is not an array.
   * @throws TypeError `A string was expected` when an element of `tags` or `blockedTags` is not a string.
   * @throws TypeError `MutualPairlot::Match id is not a decimal number` (or `score`, `range`, `lowerLimit`)
   *   when a numeric argument has no leading digits or exceeds 2^64 - 1.
   * @throws RangeError `MutualPairlot::Match id must not be 0` when `id` is 0.
   * @throws Error when memory runs out; the pool is left as it was.
   */
  Match(
    id: string,
    score: string,
    range: string,
    lowerLimit: string,
    tags: readonly string[],
    blockedTags: readonly string[],
  ): MatchResult;

  /**
   * Withdraws a waiting participant.
   *
   * @param id - Decimal participant id.
   * @returns `true` when it was waiting and has left the pool, `false` when no participant with that id was waiting.
   * @throws TypeError `string param expected` when there is not exactly one argument or it is not a string.
   * @throws TypeError `MutualPairlot::Cancel id is not a decimal number` when `id` has no leading digits or exceeds 2^64 - 1.
   */
  Cancel(id: string): boolean;
}

/**
 * An unsigned or signed integer as the {@link Queue} takes it: a string of
 * decimal digits (a leading `-` only where a value may be negative), a bigint,
 * or a safe-integer number.
 */
export type Integer = string | bigint | number;

/** A participant of a {@link Queue}: the caller's own object, handed back as it is. */
export interface Participant {
  /** 1 to 2^64 - 1; `7`, `7n`, `'7'` and `'007'` are one id. */
  readonly id: Integer;
  /** 0 to 2^64 - 1. */
  readonly score: Integer;
  /** The participant's own tags. */
  readonly tags?: readonly string[];
  /** Tags the participant refuses in a partner (checked both ways). */
  readonly blockedTags?: readonly string[];
}

/** A score window, as {@link Pairlot.Match} reads `range` and `lowerLimit`. */
export interface Window {
  /** Signed 64-bit: the largest allowed absolute score difference. */
  range: Integer;
  /** Signed 64-bit: the smallest allowed difference to a lower-scored partner; `-range` when left out. */
  lowerLimit?: Integer;
}

export interface QueueOptions<P extends Participant = Participant> {
  /** The participant's window after waiting `waitedMs`, asked at the join and at each sweep. */
  window(waitedMs: number, participant: P): Window;
  /** How often everyone waiting searches again, in ms; 0: only {@link Queue.sweep}. Default 1000. */
  sweepIntervalMs?: number;
  /** A timed sweep yields to the event loop after this many ms of work. Default 4. */
  sweepSliceMs?: number;
  /** A participant who has waited this long at a sweep expires. Default `Infinity`. */
  maxWaitMs?: number;
  /** Pair only within both participants' windows, each exactly as `window()` last gave it. Default false. */
  mutual?: boolean;
  /** The clock, in ms. Default `() => performance.now()`. */
  now?: () => number;
}

/**
 * The events of a {@link Queue}, each with its listener's arguments: its own
 * three, and those every `EventEmitter` has.
 */
export interface QueueEvents<P extends Participant = Participant> {
  /** Emitted for every pairing, after both have left the queue; `searcher`'s search found `partner`. */
  pair: [searcher: P, partner: P];
  /** Emitted at a sweep for a participant who has waited `maxWaitMs`, after it has left. */
  expire: [participant: P];
  /** Emitted at the end of every sweep with the number of pairs it made. */
  sweep: [pairs: number];
  newListener: [eventName: string | symbol, listener: (...args: any[]) => void];
  removeListener: [eventName: string | symbol, listener: (...args: any[]) => void];
  /** The queue emits none itself. */
  error: [error: unknown];
}

/** What {@link Queue.stats} reports. */
export interface QueueStats {
  /** How many participants are waiting now. */
  waiting: number;
  /** The longest current wait, in the clock's ms; 0 when nobody waits. */
  longestWaitMs: number;
  /** Joins accepted since the queue was made, those paired at once included. */
  joined: number;
  /** Participants paired since the queue was made (two per pairing). */
  paired: number;
  /** Participants expired since the queue was made. */
  expired: number;
  /** Participants withdrawn by {@link Queue.leave} since the queue was made. */
  left: number;
  /**
   * The waits, in the clock's ms from join to pairing, of the latest 1024
   * participants paired (`count` of them, fewer until 1024 have been):
   * nearest-rank percentiles, 0 while nobody has been paired.
   */
  waitMs: { count: number; p50: number; p90: number; p99: number };
}

/**
 * A matchmaking queue over one pool (a MutualPairlot with `mutual`): it keeps who waits, widens each
 * window as the wait grows, searches again on a timer in slices that yield
 * to the event loop, and expires those who wait too long.
 *
 * @example
 * ```ts
 * interface Player extends Participant { socket: WebSocket }
 * const queue = new Queue<Player>({ window: (waitedMs) => ({ range: 50 + Math.floor(waitedMs / 100) }) });
 * queue.on('pair', (a, b) => startGame(a.socket, b.socket));
 * queue.join({ id: 1, score: 1500, tags: ['eu'], socket });
 * ```
 */
export declare class Queue<P extends Participant = Participant> {
  /**
   * @throws TypeError or RangeError naming the option and its problem, with `code`
   *   `'ERR_INVALID_ARG_TYPE'`, `'ERR_INVALID_ARG_VALUE'` or `'ERR_OUT_OF_RANGE'`.
   */
  constructor(options: QueueOptions<P>);

  /**
   * The canonical form of an id, as the queue keys it: decimal without leading zeros
   * (`'007'`, `7` and `7n` give `'7'`).
   *
   * @throws TypeError or RangeError as {@link Queue.leave} does.
   */
  static canonicalId(id: Integer): string;

  /** How many participants are waiting. */
  readonly size: number;

  /**
   * Adds a participant, who searches at once with `window(0, participant)`.
   *
   * @returns The partner when paired at once (after `'pair'` is emitted), else null.
   * @throws TypeError or RangeError naming the field (or the tag, `participant.tags[0]`) and its
   *   problem, with `code` `'ERR_INVALID_ARG_TYPE'` (a wrong type), `'ERR_INVALID_ARG_VALUE'`
   *   (a text that does not read) or `'ERR_OUT_OF_RANGE'` (every RangeError); the queue is unchanged.
   * @throws Error with `code` `'ERR_ALREADY_WAITING'` when the id is waiting already.
   */
  join(participant: P): P | null;

  /** @returns true when the participant was waiting and has left. */
  leave(id: Integer): boolean;

  has(id: Integer): boolean;

  /** @returns The waiting participant's own object. */
  get(id: Integer): P | undefined;

  /** One whole sweep now, oldest waiters first; @returns the number of pairs it made. */
  sweep(): number;

  /** Counters since construction and recent waits; costs a sort of at most 1024 numbers. */
  stats(): QueueStats;

  /** Stops the timer and a timed sweep in progress; the participants stay. */
  close(): void;

  on<E extends keyof QueueEvents<P>>(event: E, listener: (...args: QueueEvents<P>[E]) => void): this;
  once<E extends keyof QueueEvents<P>>(event: E, listener: (...args: QueueEvents<P>[E]) => void): this;
  off<E extends keyof QueueEvents<P>>(event: E, listener: (...args: QueueEvents<P>[E]) => void): this;
  removeAllListeners(event?: keyof QueueEvents<P>): this;
  listenerCount(event: keyof QueueEvents<P>): number;
}
