'use strict';

// Loads the addon: a source build made in this package (build/Release) first,
// then the prebuilt binaries for this platform and architecture. Nothing runs
// at install time, so where none loads, the error says what was tried and how
// to build.
//
// On Linux the C library is told by loading, not by reading files, so that a
// runtime that guards the file system (Deno) needs no permission beyond the
// package: the musl build names libc.so, which no glibc system has as a
// shared object, so it loads only on musl, and the glibc build is tried after
// it.

const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const slot = path.join(root, 'prebuilds', process.platform + '-' + process.arch);
const candidates = [
  path.join(root, 'build', 'Release', 'pairlot.node'),
  ...(process.platform === 'linux' ? [slot + '-musl', slot] : [slot]).map((dir) => path.join(dir, 'pairlot.node')),
];

function load() {
  const failures = [];
  for (const file of candidates) {
    if (!fs.existsSync(file)) {
      failures.push([file, 'absent']);
      continue;
    }
    try {
      return require(file);
    } catch (err) {
      failures.push([file, err.message]);
    }
  }
  throw new Error(require('./source-build.cjs').noAddonMessage(root, failures));
}

module.exports = load();
