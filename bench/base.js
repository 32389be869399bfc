'use strict';

// The Pairlot class (or another one it exports) of another build of the
// addon, named by --base <path>, so that the benchmarks can set two versions
// side by side.

const path = require('node:path');

function loadBase(className = 'Pairlot') {
  const at = process.argv.indexOf('--base');
  if (at < 0) throw new Error('the implementation "base" needs --base <path to pairlot.node>');
  return require(path.resolve(process.argv[at + 1]))[className];
}

module.exports = { loadBase };
