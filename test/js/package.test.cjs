'use strict';

// Packs the package as `npm pack` would publish it and installs the tarball
// into a new project on a PATH that holds only node and npm, as on a machine
// with no compiler, CMake or make. Needs the registry (or npm's cache) for the
// runtime dependencies.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const platformDir = `${process.platform}-${process.arch}`;
const prebuilt = `prebuilds/${platformDir}/pairlot.node`;
const npmFlags = ['--prefer-offline', '--no-audit', '--no-fund', '--foreground-scripts'];

function findNpmCli() {
  if (process.env.npm_execpath) return process.env.npm_execpath;
  for (const dir of process.env.PATH.split(path.delimiter)) {
    const candidate = path.join(dir, 'npm');
    if (fs.existsSync(candidate)) return fs.realpathSync(candidate);
  }
  throw new Error('npm not found on PATH');
}

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0,
    `${command} ${args.join(' ')} failed\n${result.stdout}\n${result.stderr}`);
  return result.stdout + result.stderr;
}

test('the packed tarball installs and pairs without a compiler', { timeout: 240_000 }, (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-pack-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const npmCli = findNpmCli();
  const npm = (args, options) => run(process.execPath, [npmCli, ...args], options);

  // Pack a copy, so the build and prebuilds/ of this tree stay untouched while
  // other test files load the addon.
  const source = path.join(work, 'source');
  const skipped = /^(\.git|node_modules|prebuilds|build.*)$/;
  fs.cpSync(root, source, {
    recursive: true,
    filter: (from) => from === root || !skipped.test(path.relative(root, from).split(path.sep)[0]),
  });
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(source, 'node_modules'), 'dir');
  npm(['pack', '--pack-destination', work], { cwd: source });
  assert.ok(!fs.existsSync(path.join(source, 'prebuilds')), 'postpack removes prebuilds/');
  const { version } = require(path.join(root, 'package.json'));
  const tarball = path.join(work, `pairlot-${version}.tgz`);

  const files = run('tar', ['-tzf', tarball]).split('\n').filter(Boolean)
    .map((f) => f.replace(/^package\//, ''));
  for (const needed of ['package.json', 'README.md', 'LICENSE', 'CHANGELOG.md', 'index.d.cts',
    'lib/index.cjs', 'lib/binding.cjs', 'lib/index.mjs', 'scripts/install.cjs', 'scripts/cmake-js.cjs',
    'CMakeLists.txt', 'src/main.cc', 'src/waiting_room.h', prebuilt]) {
    assert.ok(files.includes(needed), `tarball lacks ${needed}`);
  }
  const unwanted = files.filter((f) => /^(test|bench|build|build-test|examples|\.ci|scripts\/prebuild)/.test(f));
  assert.deepEqual(unwanted, []);

  // A PATH with node and npm and nothing else.
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync(npmCli, path.join(bin, 'npm'));
  const env = { ...process.env, PATH: bin };
  for (const tool of ['c++', 'g++', 'cmake', 'make']) {
    assert.equal(spawnSync(tool, ['--version'], { env }).error?.code, 'ENOENT', `${tool} is reachable`);
  }

  const app = path.join(work, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
  // npm looks its script shell up on PATH unless told where it is.
  const installLog = npm(['install', tarball, '--script-shell=/bin/sh', ...npmFlags], { cwd: app, env });
  assert.match(installLog, /node scripts\/install\.cjs/, 'the install script ran');
  const installed = path.join(app, 'node_modules', 'pairlot');
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'the prebuilt was kept, nothing was compiled');

  const pairs = "const pool = new Pairlot(); pool.Match('1', '100', '5', '-5', [], []);" +
    "console.log(pool.Match('2', '103', '5', '-5', [], []).peer);";
  const cjs = `const { Pairlot } = require('pairlot'); ${pairs}`;
  const esm = `import { Pairlot } from 'pairlot'; import { createRequire } from 'node:module';
    if (Pairlot !== createRequire(import.meta.url)('pairlot').Pairlot) throw new Error('two copies');
    ${pairs}`;
  assert.equal(run(process.execPath, ['-e', cjs], { cwd: app, env }), '1\n');
  assert.equal(run(process.execPath, ['--input-type=module', '-e', esm], { cwd: app, env }), '1\n');

  // Package managers that skip install scripts still get the prebuilt.
  const noScripts = path.join(work, 'no-scripts');
  fs.mkdirSync(noScripts);
  fs.copyFileSync(path.join(app, 'package.json'), path.join(noScripts, 'package.json'));
  npm(['install', tarball, '--ignore-scripts', ...npmFlags], { cwd: noScripts, env });
  assert.equal(run(process.execPath, ['-e', cjs], { cwd: noScripts, env }), '1\n');

  // A prebuilt that does not load on this machine: the install builds from
  // source (this step needs the compiler and CMake) and the loader falls back.
  fs.writeFileSync(path.join(installed, prebuilt), 'not a shared object');
  npm(['rebuild', 'pairlot', ...npmFlags], { cwd: app });
  assert.ok(fs.existsSync(path.join(installed, 'build', 'Release', 'pairlot.node')));
  assert.equal(run(process.execPath, ['-e', cjs], { cwd: app, env }), '1\n');
});
