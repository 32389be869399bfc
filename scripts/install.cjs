'use strict';

// `npm install` step: keeps the prebuilt binary when it loads on this machine,
// otherwise builds the addon from source with cmake-js.

const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const compile = require('./cmake-js.cjs');

const prebuilt = path.join(__dirname, '..', 'prebuilds', process.platform + '-' + process.arch, 'pairlot.node');

// Probed in a child process, so a binary unfit for this machine (another libc,
// say) cannot take the install down with it.
function prebuiltLoads() {
  if (!fs.existsSync(prebuilt)) return false;
  const probe = spawnSync(process.execPath,
    ['-e', "if (typeof require(process.argv[1]).Pairlot !== 'function') process.exit(1)", prebuilt],
    { stdio: 'ignore' });
  return probe.status === 0;
}

if (!prebuiltLoads()) process.exitCode = compile();
