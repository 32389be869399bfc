'use strict';

// The Pairlot class of another build of the addon, named by --base <path>,
// so that the benchmarks can set two versions side by side.

const path = require('node:path');

function loadBase() {
  const at = process.argv.indexOf('--base');
  if (at < 0) throw new Error('the implementation "base" needs --base <path to pairlot.node>');
  return require(path.resolve(process.argv[at + 1])).Pairlot;
}

module.exports = { loadBase };
