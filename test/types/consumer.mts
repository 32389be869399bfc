// An ES module consumer: the import condition resolves to the same types.
import pairlot, { Pairlot, Queue, type MatchResult } from 'pairlot';

const pool = new Pairlot();
const result: MatchResult = pool.Match('1', '1500', '50', '-50', [], []);
const same: typeof Pairlot = pairlot.Pairlot;
const sameQueue: typeof Queue = pairlot.Queue;
const paired = new Queue({ window: () => ({ range: 10 }) }).join({ id: '7', score: 1n });
// @ts-expect-error ids are decimal strings, not numbers
pool.Cancel(1);

export { result, same, sameQueue, paired };

import { MutualPairlot } from 'pairlot';

const sameMutual: typeof MutualPairlot = pairlot.MutualPairlot;
const mutualResult: MatchResult = new MutualPairlot().Match('1', '1500', '50', '-50', [], []);

export { sameMutual, mutualResult };
