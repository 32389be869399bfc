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
