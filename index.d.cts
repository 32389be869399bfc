import { EventEmitter } from 'node:events';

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

/**
 * A participant's id: a string of 1 to 256 characters, taken exactly as
 * given, or a non-negative safe integer or bigint, which stands for its
 * decimal text (`7`, `7n` and `'7'` are one id; `'007'` is another).
 */
export type Id = string | bigint | number;

/** A participant of a {@link Queue}: the caller's own object, handed back as it is. */
export interface Participant {
  /** Unique among those in the queue's care. */
  readonly id: Id;
  /** 0 to 2^64 - 1. */
  readonly score: Integer;
  /** The participant's own tags, well-formed UTF-16. */
  readonly tags?: readonly string[];
  /** Tags the participant refuses in a partner (checked both ways), well-formed UTF-16. */
  readonly blockedTags?: readonly string[];
}

/**
 * A score window, as {@link Pairlot.Match} reads `range` and `lowerLimit`.
 * A number with a fraction is rounded to the inside of the window: `range`
 * down, `lowerLimit` up.
 */
export interface Window {
  /** Signed 64-bit: the largest allowed absolute score difference; `Infinity`: no limit. */
  range: Integer;
  /**
   * Signed 64-bit: the smallest allowed difference to a lower-scored partner; `-range` when left out;
   * `-Infinity`: no limit.
   */
  lowerLimit?: Integer;
}

/** The options of a {@link Queue}. */
export interface QueueOptions<P extends Participant = Participant> {
  /** The participant's window after waiting `waitedMs`, asked at the join and at each sweep. */
  window(waitedMs: number, participant: P): Window;
  /** How often everyone waiting searches again, in ms; 0: only {@link Queue.sweep}. Default 1000. */
  sweepIntervalMs?: number;
  /** A timed sweep yields to the event loop after this many ms of work. Default 4. */
  sweepSliceMs?: number;
  /** A participant who has waited this long at a sweep expires. Default `Infinity`. */
  maxWaitMs?: number;
  /** A participant away ({@link Queue.pause}) this long at a sweep expires (`'away'`). Default `Infinity`. */
  awayMs?: number;
  /**
   * A ready check: a pairing is proposed (`'propose'`) and paired only once both
   * have accepted within this many ms, a positive integer. Default: no check.
   */
  acceptMs?: number;
  /** Pair only within both participants' windows, each exactly as `window()` last gave it. Default false. */
  mutual?: boolean;
  /** The clock, in ms. Default `() => performance.now()`. */
  now?: () => number;
  /**
   * Writes the queue's traffic to a stream as newline-delimited JSON, for
   * `pairlot-replay` (docs/replay.md); `close()` ends the stream.
   */
  record?: RecordOption;
}

/**
 * Where a queue records its traffic: a writable stream, or one with its ids
 * written as their HMAC-SHA-256 under `salt`.
 */
export type RecordOption = NodeJS.WritableStream | { stream: NodeJS.WritableStream; hashIds?: { salt: string } };

/** The options of {@link Queue.join}. */
export interface JoinOptions {
  /** The participant starts as if it had joined this many ms ago: finite, 0 or more. Default 0. */
  waitedMs?: number;
  /** It joins away, as {@link Queue.pause} leaves it, and searches at {@link Queue.resume}. Default false. */
  away?: boolean;
  /**
   * It takes the place of one waiting or away under its id, which expires (`'moved'`), and its wait.
   * Default false: such a join throws `ERR_ALREADY_WAITING`.
   */
  move?: boolean;
}

/** What `'pair'` and `'propose'` tell of a pairing. */
export interface PairInfo {
  /** Each participant's wait, in the order of the event's participants, when the pairing was found. */
  waitedMs: [number, number];
  /** The absolute difference of their scores, as the nearest number. */
  gap: number;
}

/** An entry of {@link Queue.waiting}. */
export interface WaitingEntry<P extends Participant = Participant> {
  participant: P;
  /** Its wait so far, by the queue's clock; `join(participant, { waitedMs })` carries it on. */
  waitedMs: number;
  /** Whether it is away; `join(participant, { waitedMs, away })` carries it on. */
  away: boolean;
}

/**
 * Why a participant expired: its wait reached `maxWaitMs`, it did not accept within `acceptMs`, it
 * was away for `awayMs`, or another took its place (`join` with `move`).
 */
export type ExpireReason = 'wait' | 'accept' | 'away' | 'moved';

/**
 * Why a held participant went back to searching: its partner declined (or went away), left, or did
 * not accept within `acceptMs`.
 */
export type RequeueReason = 'declined' | 'left' | 'timeout';

/** Where a participant stands, as {@link Queue.status} tells it. */
export interface ParticipantStatus<P extends Participant = Participant> {
  state: 'waiting' | 'held' | 'away';
  /** Its wait so far, by the queue's clock. */
  waitedMs: number;
  /** While held: the partner of its proposal; else null. */
  partner: P | null;
  /** While held: whether it has accepted. */
  accepted: boolean;
  /** While held: whether its partner has accepted. */
  partnerAccepted: boolean;
}

/**
 * The events of a {@link Queue}, each with its listener's arguments: its own
 * five, and those every `EventEmitter` has.
 */
export interface QueueEvents<P extends Participant = Participant> {
  /**
   * Emitted for every pairing, after both have left the queue; `searcher`'s search found `partner`.
   * With `acceptMs`, once both have accepted, with the participants and info of its `'propose'`.
   */
  pair: [searcher: P, partner: P, info: PairInfo];
  /** With `acceptMs`: a pairing found, both held until they accept; `searcher`'s search found `partner`. */
  propose: [searcher: P, partner: P, info: PairInfo];
  /** Emitted for a participant who has expired, after it has left. */
  expire: [participant: P, reason: ExpireReason];
  /**
   * With `acceptMs`: a held participant waits again, its proposal fallen through; emitted before it
   * searches, so that a `'propose'` of that search comes after it.
   */
  requeue: [participant: P, reason: RequeueReason, info: { waitedMs: number }];
  /** Emitted at the end of every sweep with the number of pairs it made (proposed, with `acceptMs`). */
  sweep: [pairs: number];
  newListener: [eventName: string | symbol, listener: (...args: any[]) => void];
  removeListener: [eventName: string | symbol, listener: (...args: any[]) => void];
  /** The queue emits none itself. */
  error: [error: unknown];
}

/** Nearest-rank percentiles of the latest values, all 0 while there are none. */
export interface Percentiles {
  count: number;
  p50: number;
  p90: number;
  p99: number;
}

/**
 * What {@link Queue.stats} reports. At every moment
 * `joined = paired + expired + left + waiting + held + away`.
 */
export interface QueueStats {
  /** How many participants are waiting now. */
  waiting: number;
  /** How many participants are held now, proposed and not yet paired (with `acceptMs`). */
  held: number;
  /** How many participants are away now ({@link Queue.pause}). */
  away: number;
  /** The longest current wait of those waiting, in the clock's ms; 0 when nobody waits. */
  longestWaitMs: number;
  /** Joins accepted since the queue was made, those paired at once included. */
  joined: number;
  /** Participants paired since the queue was made (two per pairing). */
  paired: number;
  /** Participants expired since the queue was made, by `maxWaitMs` or by `acceptMs`. */
  expired: number;
  /** Participants withdrawn by {@link Queue.leave} or {@link Queue.decline} since the queue was made. */
  left: number;
  /** Participants proposed since the queue was made (two per proposal). */
  proposed: number;
  /**
   * The waits, in the clock's ms from join to the pairing's search, of the latest 1024
   * participants paired (`count` of them, fewer until 1024 have been).
   */
  waitMs: Percentiles;
  /** The score gaps of the latest 512 pairings, those of `waitMs`. */
  gap: Percentiles;
  /** Lines of the recording (`record`) dropped because its stream did not drain, or failed. */
  recordDropped: number;
}

/**
 * A matchmaking queue over one pool (a MutualPairlot with `mutual`): it keeps who waits, widens each
 * window as the wait grows, searches again on a timer in slices that yield
 * to the event loop, expires those who wait too long, and with `acceptMs`
 * holds each pairing until both accept it.
 *
 * @example
 * ```ts
 * interface Player extends Participant { socket: WebSocket }
 * const queue = new Queue<Player>({ window: (waitedMs) => ({ range: 50 + waitedMs / 100 }) });
 * queue.on('pair', (a, b, { gap }) => startGame(a.socket, b.socket, gap));
 * queue.join({ id: 'user-8f3a', score: 1500, tags: ['eu'], socket });
 * ```
 */
export declare class Queue<P extends Participant = Participant> extends EventEmitter<QueueEvents<P>> {
  /**
   * @throws TypeError or RangeError naming the option and its problem, with `code`
   *   `'ERR_INVALID_ARG_TYPE'`, `'ERR_INVALID_ARG_VALUE'` or `'ERR_OUT_OF_RANGE'`.
   */
  constructor(options: QueueOptions<P>);

  /**
   * The text the queue keys an id by: a string as it is, a number or bigint as its decimal text
   * (`7`, `7n` and `'7'` give `'7'`; `'007'` gives `'007'`).
   *
   * @throws TypeError or RangeError as {@link Queue.leave} does.
   */
  static canonicalId(id: Id): string;

  /** How many participants are in the queue's care: waiting, or held by a ready check. */
  readonly size: number;

  /**
   * Adds a participant, who searches at once with `window(waitedMs, participant)`.
   *
   * @returns The partner when paired (or, with `acceptMs`, proposed) at once, after the event; else null.
   * @throws TypeError or RangeError naming the field (or the tag, `participant.tags[0]`) and its
   *   problem, with `code` `'ERR_INVALID_ARG_TYPE'` (a wrong type), `'ERR_INVALID_ARG_VALUE'`
   *   (a text that does not read) or `'ERR_OUT_OF_RANGE'` (every RangeError); the queue is unchanged.
   * @throws Error with `code` `'ERR_ALREADY_WAITING'` when the id is waiting or held already.
   */
  join(participant: P, options?: JoinOptions): P | null;

  /**
   * Withdraws a participant; a held one as {@link Queue.decline} does.
   * @returns true when it was waiting or held and has left.
   */
  leave(id: Id): boolean;

  /**
   * Accepts a held participant's proposal; when both have, `'pair'` is emitted.
   * @returns true when it was held and had not accepted yet.
   */
  accept(id: Id): boolean;

  /**
   * Declines a held participant's proposal: it leaves, and its partner waits again and searches at once.
   * @returns true when it was held.
   */
  decline(id: Id): boolean;

  /**
   * Away: the participant keeps its place and its wait, and is neither searched for nor searching;
   * a held one drops out of its proposal, and its partner gets `'requeue'` (`'declined'`).
   * @returns true when it was in the queue's care and not away.
   */
  pause(id: Id): boolean;

  /**
   * Back from away: the participant searches at once with the window of its whole wait.
   * @returns true when it was away.
   */
  resume(id: Id): boolean;

  /** Where the participant stands; undefined when it is not in the queue's care. */
  status(id: Id): ParticipantStatus<P> | undefined;

  /** Whether the participant is waiting, held or away. */
  has(id: Id): boolean;

  /** @returns The participant's own object, waiting, held or away. */
  get(id: Id): P | undefined;

  /**
   * Everyone in the queue's care, longest wait first, with the wait so far as of the moment of the
   * call: what a restart carries over.
   */
  waiting(): WaitingEntry<P>[];

  /** One whole sweep now; @returns the number of pairs it made (proposed, with `acceptMs`). */
  sweep(): number;

  /** Counters since construction and recent waits and gaps; costs sorts of at most 1024 numbers. */
  stats(): QueueStats;

  /**
   * Stops the timer and a timed sweep in progress; the participants stay. After it, `join`, `leave`,
   * `accept`, `decline`, `pause` and `resume` throw an Error with `code` `'ERR_QUEUE_CLOSED'`.
   */
  close(): void;
}
