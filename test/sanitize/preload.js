'use strict';

// Loaded with --require by the sanitize run only, in the main thread, in
// every worker and in every child: any load of a file named pairlot.node
// gets the sanitized build instead, wherever the package's loader looks.

const path = require('node:path');

const sanitized = path.join(__dirname, '..', '..', 'build-sanitize', 'Debug', 'pairlot.node');
const dlopen = process.dlopen;

process.dlopen = function dlopenSanitized(module, filename, ...rest) {
  const target = path.basename(filename) === 'pairlot.node' ? sanitized : filename;
  return dlopen.call(this, module, target, ...rest);
};
