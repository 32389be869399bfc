#!/usr/bin/env node
'use strict';

// pairlot-build: builds the addon from source into build/Release, where the
// loader looks first. The build tools are the project's own, installed on
// demand as pairlot's optional peer dependencies (the loader's error and
// docs/install.md give the command for each package manager).

const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');

// The command and arguments of `cmake-js compile` with args, run by this node.
function cmakeJs(args) {
  const cli = path.join(path.dirname(require.resolve('cmake-js/package.json', { paths: [root] })),
    'bin', 'cmake-js');
  return [process.execPath, [cli, 'compile', ...args]];
}

// Runs `cmake-js compile` in the package root with the output shown; returns
// the exit status.
function compile(args) {
  const [command, argv] = cmakeJs(args);
  const build = spawnSync(command, argv, { cwd: root, stdio: 'inherit' });
  return build.status === null ? 1 : build.status;
}

function main() {
  const { buildCommand, buildTools } = require('../lib/source-build.cjs');
  // Yarn's Plug'n'Play keeps packages in zip archives, which a build cannot write into.
  if (root.includes('.zip' + path.sep)) {
    console.error(`pairlot-build: pairlot is inside Yarn's zip cache (${root}); run \`yarn unplug pairlot\` first:\n  ` +
      buildCommand(root));
    return 1;
  }
  const missing = buildTools.filter((name) => {
    try {
      require.resolve(name + '/package.json', { paths: [root] });
      return false;
    } catch {
      return true;
    }
  });
  if (missing.length > 0) {
    console.error(`pairlot-build: ${missing.join(' and ')} cannot be found from ${root}; ` +
      `install the build tools into your project first:\n  ${buildCommand(root)}`);
    return 1;
  }
  return compile(process.argv.slice(2));
}

if (require.main === module) process.exitCode = main();

module.exports = { compile, cmakeJs };
