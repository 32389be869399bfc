'use strict';

// Loaded with --require by the sanitize run only, in the main thread, in
// every worker and in every child: a load of this repository's own addon,
// from wherever the package's loader looks for it, gets the sanitized build.
// Copies elsewhere (the loader's fixtures) load as they are.

const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const sanitized = path.join(root, 'build-sanitize', 'Debug', 'pairlot.node');
const own = new Set([
  path.join(root, 'build', 'Release', 'pairlot.node'),
  path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'pairlot.node'),
]);
const dlopen = process.dlopen;

process.dlopen = function dlopenSanitized(module, filename, ...rest) {
  const target = own.has(path.resolve(filename)) ? sanitized : filename;
  return dlopen.call(this, module, target, ...rest);
};
