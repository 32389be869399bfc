// A CommonJS consumer: checks the declared API against misuse.
import { Pairlot, MatchResult } from 'pairlot';
import pairlot = require('pairlot');

const pool: Pairlot = new pairlot.Pairlot();
const result: MatchResult = pool.Match('1', '1500', '50', '-50', ['eu'], []);
const self: string = result.self;
const peer: string = result.peer;
const left: boolean = pool.Cancel(self);
const frozenTags: readonly string[] = Object.freeze(['eu']);
pool.Match('2', '1500', '50', '-50', frozenTags, frozenTags);
new Pairlot(42, 'ignored');

// @ts-expect-error ids are decimal strings, not numbers
pool.Match(1, '1500', '50', '-50', [], []);
// @ts-expect-error scores are decimal strings, not bigints
pool.Match('1', 1500n, '50', '-50', [], []);
// @ts-expect-error range is a decimal string
pool.Match('1', '1500', 50, '-50', [], []);
// @ts-expect-error lowerLimit is a decimal string
pool.Match('1', '1500', '50', -50, [], []);
// @ts-expect-error tags hold strings
pool.Match('1', '1500', '50', '-50', [1], []);
// @ts-expect-error all six arguments are required
pool.Match('1', '1500', '50', '-50', []);
// @ts-expect-error Cancel takes a decimal string
pool.Cancel(1);
// @ts-expect-error the result has only self and peer
result.partner;
// @ts-expect-error peer is a string, not a number
const peerNumber: number = result.peer;

export { peer, left, peerNumber };

// MutualPairlot has Pairlot's calls.
const mutual: pairlot.MutualPairlot = new pairlot.MutualPairlot('ignored');
const mutualResult: MatchResult = mutual.Match('1', '1500', '50', '-50', frozenTags, []);
const mutualLeft: boolean = mutual.Cancel(mutualResult.self);
// @ts-expect-error ids are decimal strings, not numbers
mutual.Match(1, '1500', '50', '-50', [], []);
// @ts-expect-error Cancel takes a decimal string
mutual.Cancel(1);

export { mutualLeft };
