'use strict';

// Loads the addon: the prebuilt binary shipped for this platform first, then a
// local source build. The addon's exports: { Pairlot }.
// Kept to syntax and modules that every Node-API 8 release of Node.js has.

const path = require('path');

const root = path.join(__dirname, '..');
const platformDir = process.platform + '-' + process.arch;
const candidates = [
  path.join(root, 'prebuilds', platformDir, 'pairlot.node'),
  path.join(root, 'build', 'Release', 'pairlot.node'),
];

function load() {
  const failures = [];
  for (let i = 0; i < candidates.length; i++) {
    try {
      return require(candidates[i]);
    } catch (err) {
      failures.push(path.relative(root, candidates[i]) + ': ' + err.message.split('\n')[0]);
    }
  }
  throw new Error(
    'pairlot: no usable native addon for ' + platformDir + ' on Node.js ' + process.version + '.\n' +
    '  ' + failures.join('\n  ') + '\n' +
    'Build it from source: put a C++17 compiler, CMake 3.19 or later and make or ninja on PATH, ' +
    'then run `npm rebuild pairlot`.');
}

module.exports = load();
