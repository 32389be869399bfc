'use strict';

// What to tell a user whose platform has no fitting prebuilt: the tools to
// install for this platform and the build command for the package manager
// that laid out the project. Loaded only when the addon does not load.

const fs = require('fs');
const path = require('path');
const { peerDependencies } = require('../package.json');

// The peer dependencies that build the addon; the others serve subpaths.
const buildTools = ['cmake-js', 'node-addon-api'];
const tools = buildTools.map((name) => `${name}@${peerDependencies[name]}`).join(' ');

const commands = {
  npm: `npm install --no-save ${tools} && npx pairlot-build`,
  pnpm: `pnpm add -D ${tools} && pnpm exec pairlot-build`,
  yarn: `yarn add -D ${tools} && yarn pairlot-build`,
  'yarn-pnp': `yarn add -D ${tools} && yarn unplug pairlot && yarn pairlot-build`,
  bun: `bun add -d ${tools} && bun run pairlot-build`,
};

const lockfiles = [
  ['package-lock.json', 'npm'], ['pnpm-lock.yaml', 'pnpm'], ['yarn.lock', 'yarn'], ['bun.lock', 'bun'],
  ['bun.lockb', 'bun'],
];

// The manager, from the layout: Plug'n'Play and pnpm's store show in the
// package's own path; in a plain node_modules tree, the lockfile of the
// project that holds the outermost node_modules tells, or of a workspace
// root above it. Lockfiles inside node_modules are a dependency's own.
function manager(root) {
  if (process.versions.pnp) return 'yarn-pnp';
  const parts = fs.realpathSync(root).split(path.sep);
  if (parts.includes('.pnpm')) return 'pnpm';
  const modules = parts.indexOf('node_modules');
  if (modules < 0) return 'npm';
  for (let end = modules; end > 0; end--) {
    const project = parts.slice(0, end).join(path.sep) || path.sep;
    const found = lockfiles.find(([file]) => fs.existsSync(path.join(project, file)));
    if (found) return found[1];
  }
  return 'npm';
}

function buildCommand(root) {
  return commands[manager(root)];
}

function prerequisites(musl) {
  if (process.platform === 'darwin') return 'the Xcode command line tools (xcode-select --install) and CMake 3.19 or later';
  if (process.platform === 'win32') return 'Visual Studio Build Tools with the C++ workload and CMake 3.19 or later';
  if (musl) return 'a C++17 compiler, CMake and make (Alpine: apk add build-base cmake)';
  return 'a C++17 compiler, CMake 3.19 or later and make (Debian, Ubuntu: apt-get install g++ cmake make)';
}

// Whether this runtime is linked against musl: glibc's version is in the
// report's header. Deno wants --allow-sys for the report, and has no musl
// build: a refusal counts as glibc.
function musl() {
  if (process.platform !== 'linux') return false;
  try {
    return !process.report.getReport().header.glibcVersionRuntime;
  } catch {
    return false;
  }
}

// failures: [file, reason] for each candidate, in the order tried.
function noAddonMessage(root, failures) {
  const onMusl = musl();
  const platform = process.platform + '-' + process.arch + (onMusl ? ' (musl)' : '');
  const tried = failures.map(([file, reason]) => `  ${file}:\n    ${reason.split(/\r?\n/).join('\n    ')}`);
  const build = path.join(root, 'build');
  const why = fs.existsSync(build)
    ? `A source build was started in ${build} but left no pairlot.node: see its output.`
    : 'No source build was made: pairlot runs no install script, so where no prebuilt fits, ' +
      'the addon is built by an explicit command.';
  return `pairlot: no native addon loads for ${platform} on Node.js ${process.version}.\n` +
    `Tried:\n${tried.join('\n')}\n${why}\n` +
    `A source build needs Node.js 20.17 or later and ${prerequisites(onMusl)}; ` +
    `with those, run in your project's directory:\n  ${buildCommand(root)}`;
}

module.exports = { buildCommand, buildTools, commands, noAddonMessage };
