'use strict';

// Helpers of the packaging tests: pack this tree as `npm pack` would publish
// it, and run commands on a PATH that holds only the given programs, as on a
// machine with no compiler, CMake or make.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..', '..');

function npmCli() {
  if (process.env.npm_execpath) return process.env.npm_execpath;
  for (const dir of process.env.PATH.split(path.delimiter)) {
    const candidate = path.join(dir, 'npm');
    if (fs.existsSync(candidate)) return fs.realpathSync(candidate);
  }
  throw new Error('npm not found on PATH');
}

// Runs a command and returns its whole output; fails unless it exits 0.
function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0,
    `${command} ${args.join(' ')} failed\n${result.stdout}\n${result.stderr}`);
  return result.stdout + result.stderr;
}

// Packs a copy, so the build and prebuilds/ of this tree stay untouched while
// other test files load the addon. Returns the tarball's path; what npm
// printed is in pack.log beside it.
function pack(work) {
  const source = path.join(work, 'source');
  const skipped = /^(\.git|node_modules|prebuilds|build.*)$/;
  fs.cpSync(root, source, {
    recursive: true,
    filter: (from) => from === root || !skipped.test(path.relative(root, from).split(path.sep)[0]),
  });
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(source, 'node_modules'), 'dir');
  fs.writeFileSync(path.join(work, 'pack.log'),
    run(process.execPath, [npmCli(), 'pack', '--pack-destination', work], { cwd: source }));
  const { version } = require(path.join(root, 'package.json'));
  return path.join(work, `pairlot-${version}.tgz`);
}

// The shell and the utilities that package managers' bin shims use.
const basics = ['sh', 'sed', 'dirname', 'basename', 'uname'];

// A directory of links to node, the basics and the given programs, to be the
// whole PATH.
function barePath(dir, programs) {
  fs.mkdirSync(dir, { recursive: true });
  const basicPaths = Object.fromEntries(basics.map((name) => [name, `/bin/${name}`]));
  for (const [name, target] of Object.entries({ node: process.execPath, ...basicPaths, ...programs })) {
    fs.symlinkSync(target, path.join(dir, name));
  }
  for (const tool of ['c++', 'g++', 'cc', 'cmake', 'make']) {
    assert.equal(spawnSync(tool, ['--version'], { env: { PATH: dir } }).error?.code, 'ENOENT',
      `${tool} is reachable`);
  }
  return dir;
}

// An app that loads pairlot through require and through import and pairs two
// participants; each prints the peer's id, 1.
function makeApp(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
  const pairs = "const pool = new Pairlot(); pool.Match('1', '100', '5', '-5', [], []);\n" +
    "console.log(pool.Match('2', '103', '5', '-5', [], []).peer);\n";
  fs.writeFileSync(path.join(dir, 'load.cjs'), `const { Pairlot } = require('pairlot');\n${pairs}`);
  fs.writeFileSync(path.join(dir, 'load.mjs'), "import { Pairlot } from 'pairlot';\n" +
    "import { createRequire } from 'node:module';\n" +
    "if (Pairlot !== createRequire(import.meta.url)('pairlot').Pairlot) throw new Error('two copies');\n" + pairs);
  return dir;
}

module.exports = { root, npmCli, run, pack, barePath, makeApp };
