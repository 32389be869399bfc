'use strict';

// `npm run prebuild`: builds the addon from the current source and copies it
// to prebuilds/<platform>-<arch>/pairlot.node, where the loader looks first.
// `--remove` deletes prebuilds/ again, so that in this repository the tests
// always load the local build.

const fs = require('fs');
const path = require('path');
const compile = require('./cmake-js.cjs');

const root = path.join(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');

if (process.argv[2] === '--remove') {
  fs.rmSync(prebuilds, { recursive: true, force: true });
} else {
  const status = compile();
  if (status !== 0) process.exit(status);
  const target = path.join(prebuilds, process.platform + '-' + process.arch);
  fs.mkdirSync(target, { recursive: true });
  fs.copyFileSync(path.join(root, 'build', 'Release', 'pairlot.node'), path.join(target, 'pairlot.node'));
}
