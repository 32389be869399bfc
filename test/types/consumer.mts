// An ES module consumer: the import condition resolves to the same types.
import pairlot, { Pairlot, type MatchResult } from 'pairlot';

const pool = new Pairlot();
const result: MatchResult = pool.Match('1', '1500', '50', '-50', [], []);
const same: typeof Pairlot = pairlot.Pairlot;
// @ts-expect-error ids are decimal strings, not numbers
pool.Cancel(1);

export { result, same };
