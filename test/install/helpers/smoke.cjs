'use strict';

// A smoke test of one binary, for runtimes and machines where the whole suite
// does not run (emulated lines, musl Bun on arm64):
//   <runtime> test/install/helpers/smoke.cjs [path/to/pairlot.node]
// Without a path it loads the package through its loader. It pairs, cancels,
// refuses a bad call, and prints what ran it; the exit status tells.

const path = require('path');

const { Pairlot } = process.argv[2] ? require(path.resolve(process.argv[2])) : require('pairlot');
const pool = new Pairlot();
const first = pool.Match('1', '10', '5', '-5', ['eu'], []);
const second = pool.Match('2', '12', '5', '-5', ['eu'], []);
pool.Match('3', '100', '5', '-5', [], []);
let refused = false;
try {
  pool.Match('x');
} catch (err) {
  refused = err instanceof Error;
}
const ok = first.peer === '0' && second.peer === '1' && pool.Cancel('3') === true && pool.Cancel('3') === false &&
  refused;
const runtime = process.versions.bun ? `bun ${process.versions.bun}` : `node ${process.version}`;
console.log(`${runtime} ${process.platform}-${process.arch}: ${ok ? 'ok' : 'FAILED'}`);
process.exitCode = ok ? 0 : 1;
