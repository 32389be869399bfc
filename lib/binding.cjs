'use strict';

// Loads the addon: a source build made in this package (build/Release) first,
// then the prebuilt binary for this platform. Nothing runs at install time, so
// where neither loads, the error says what was tried and how to build.

const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const localBuild = path.join(root, 'build', 'Release', 'pairlot.node');
const prebuilt = path.join(root, 'prebuilds', process.platform + '-' + process.arch, 'pairlot.node');

// The Linux prebuilts are linked against glibc. A node linked against musl
// names musl's loader as its interpreter, within the executable's first page.
function muslNode() {
  if (process.platform !== 'linux') return false;
  const head = Buffer.alloc(4096);
  const fd = fs.openSync(process.execPath, 'r');
  try {
    fs.readSync(fd, head, 0, head.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  return head.includes('/ld-musl-');
}

function load() {
  const musl = muslNode();
  const failures = [];
  for (const file of [localBuild, prebuilt]) {
    if (!fs.existsSync(file)) {
      failures.push([file, 'absent']);
    } else if (file === prebuilt && musl) {
      failures.push([file, "built for glibc, and this node runs on musl: it is not loaded"]);
    } else {
      try {
        return require(file);
      } catch (err) {
        failures.push([file, err.message]);
      }
    }
  }
  throw new Error(require('./source-build.cjs').noAddonMessage(root, failures, musl));
}

module.exports = load();
