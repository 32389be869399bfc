'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { commands } = require('../../lib/source-build.cjs');

const root = path.join(__dirname, '..', '..');
const platformDir = `${process.platform}-${process.arch}`;
const prebuilt = path.join('prebuilds', platformDir, 'pairlot.node');
// The slot tried first on Linux, where the musl build fails to load on glibc.
const muslPrebuilt = path.join('prebuilds', `${platformDir}-musl`, 'pairlot.node');
const localBuild = path.join('build', 'Release', 'pairlot.node');
// This runtime's C library, as the loader's error names it.
const onMusl = process.platform === 'linux' && !process.report.getReport().header.glibcVersionRuntime;
const platformLabel = platformDir + (onMusl ? ' (musl)' : '');

test('import and require share one copy of the addon, the local build', async () => {
  const cjs = require('pairlot');
  const esm = await import('pairlot');
  assert.equal(esm.Pairlot, cjs.Pairlot);
  assert.equal(esm.MutualPairlot, cjs.MutualPairlot);
  assert.equal(esm.Queue, cjs.Queue);
  assert.equal(esm.default, cjs);
  assert.deepEqual(Object.keys(esm).sort(), ['MutualPairlot', 'Pairlot', 'Queue', 'default']);
  const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
  assert.deepEqual(loaded, [path.join(root, localBuild)]);
});

// A package directory, at where (under a new temporary directory), holding the
// loader, the build script and the given files.
function fixture(t, files, where = 'pairlot') {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-loader-'));
  t.after(() => fs.rmSync(top, { recursive: true, force: true }));
  const dir = path.join(top, where);
  for (const file of ['package.json', 'lib/binding.cjs', 'lib/source-build.cjs', 'scripts/build.cjs']) {
    fs.mkdirSync(path.join(dir, path.dirname(file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  for (const [file, contents] of Object.entries(files)) {
    fs.mkdirSync(path.join(top, path.dirname(file)), { recursive: true });
    fs.writeFileSync(path.join(top, file), contents);
  }
  return dir;
}

// Loads the fixture's binding in a child and prints the binary it loaded
// and a pairing's self; flags go before the script. Windows ends the lines
// of an uncaught error with CRLF.
function loadIn(dir, flags = [], env = process.env) {
  const run = spawnSync(process.execPath, [...flags, '-e',
    "const { Pairlot } = require('./lib/binding.cjs');" +
    "const [file] = Object.keys(require.cache).filter((f) => f.endsWith('.node'));" +
    "process.stdout.write(require('path').relative(process.cwd(), file) + ' ' +" +
    "  new Pairlot().Match('7', '1', '0', '0', [], []).self)"],
  { cwd: dir, encoding: 'utf8', env });
  return { ...run, stderr: run.stderr.replace(/\r\n/g, '\n') };
}

const good = fs.readFileSync(path.join(root, localBuild));
const broken = Buffer.alloc(4096, 'not a shared object');

test('the loader takes a local build first, then the prebuilt', async (t) => {
  const cases = [
    { name: 'prebuilt only', files: { [prebuilt]: good }, loads: prebuilt },
    { name: 'local build only', files: { [localBuild]: good }, loads: localBuild },
    { name: 'both', files: { [prebuilt]: good, [localBuild]: good }, loads: localBuild },
    { name: 'broken local build, good prebuilt', files: { [prebuilt]: good, [localBuild]: broken }, loads: prebuilt },
    ...(process.platform === 'linux' ? [
      { name: 'musl slot first', files: { [muslPrebuilt]: good, [prebuilt]: good }, loads: muslPrebuilt },
      { name: 'musl slot fails, glibc slot loads', files: { [muslPrebuilt]: broken, [prebuilt]: good }, loads: prebuilt },
    ] : []),
  ];
  for (const { name, files, loads } of cases) {
    await t.test(name, (t) => {
      const dir = fixture(t, Object.fromEntries(Object.entries(files).map(([f, c]) => [`pairlot/${f}`, c])));
      const run = loadIn(dir);
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout, `${loads} 7`);
    });
  }
});

test('with no binary that loads, the error gives every reason, why nothing was built, and the command', (t) => {
  const dir = fixture(t, { [`pairlot/${prebuilt}`]: broken });
  const run = loadIn(dir);
  assert.notEqual(run.status, 0);
  assert.ok(run.stderr.includes(`pairlot: no native addon loads for ${platformLabel} on Node.js ${process.version}.\n`),
    run.stderr);
  const tried = run.stderr.slice(run.stderr.indexOf('Tried:'));
  assert.ok(tried.includes(`  ${path.join(dir, localBuild)}:\n    absent\n`), tried);
  // The broken binary's whole reason, as this runtime words it.
  let reason;
  try {
    require(path.join(dir, prebuilt));
  } catch (err) {
    reason = err.message;
  }
  assert.ok(reason, 'the broken binary loaded');
  assert.ok(tried.includes(`  ${path.join(dir, prebuilt)}:\n    ${reason.split(/\r?\n/).join('\n    ')}\n`), tried);
  assert.match(run.stderr, /No source build was made: pairlot runs no install script/);
  assert.ok(run.stderr.includes(`run in your project's directory:\n  ${commands.npm}\n`), run.stderr);

  fs.mkdirSync(path.join(dir, 'build'));
  assert.ok(loadIn(dir).stderr.includes(`A source build was started in ${path.join(dir, 'build')} but left no pairlot.node`));
});

test('the build command fits the package manager that laid out the project', async (t) => {
  const cases = [
    { layout: 'npm', where: 'app/node_modules/pairlot', files: { 'app/package-lock.json': '{}' } },
    { layout: 'npm', where: 'pairlot', files: {} },
    { layout: 'yarn', where: 'app/node_modules/pairlot', files: { 'app/yarn.lock': '' } },
    { layout: 'bun', where: 'app/node_modules/pairlot', files: { 'app/bun.lock': '{}' } },
    { layout: 'pnpm', where: 'app/node_modules/.pnpm/pairlot@0.1.0/node_modules/pairlot', files: {} },
    // nested below a dependency: the outermost project's lockfile counts,
    // not one that a dependency ships
    { layout: 'yarn', where: 'app/node_modules/foo/node_modules/pairlot', files: { 'app/yarn.lock': '' } },
    {
      layout: 'npm',
      where: 'app/node_modules/foo/node_modules/pairlot',
      files: { 'app/package-lock.json': '{}', 'app/node_modules/foo/yarn.lock': '' },
    },
    // a workspace member, with the lockfile at the workspace root
    { layout: 'bun', where: 'repo/packages/app/node_modules/pairlot', files: { 'repo/bun.lock': '{}' } },
  ];
  for (const { layout, where, files } of cases) {
    await t.test(`${layout} in ${where}`, (t) => {
      const run = loadIn(fixture(t, files, where));
      assert.ok(run.stderr.includes(`\n  ${commands[layout]}\n`), run.stderr);
    });
  }
});

test('pairlot-build without the build tools, or inside a zip, says what to run', { skip: process.versions.bun &&
  "Bun's require.resolve with paths also finds the build tools from the current project" }, async (t) => {
  const cases = [
    { where: 'pairlot', says: /cmake-js and node-addon-api cannot be found from .*; install the build tools/ },
    { where: 'cache/pairlot.zip/node_modules/pairlot', says: /inside Yarn's zip cache .* run `yarn unplug pairlot` first/ },
  ];
  for (const { where, says } of cases) {
    await t.test(where, (t) => {
      const run = spawnSync(process.execPath, ['scripts/build.cjs'], { cwd: fixture(t, {}, where), encoding: 'utf8' });
      assert.equal(run.status, 1);
      assert.match(run.stderr, says);
      assert.ok(run.stderr.includes(`\n  ${commands.npm}\n`), run.stderr);
    });
  }
});

// Node.js's permission model: the flag that turns it on in this line.
const permission = Number(process.versions.node.split('.')[0]) >= 23 ? '--permission' : '--experimental-permission';

test('the loader reads no file outside the package, found or not', { skip: process.versions.bun &&
  'Bun has no permission model' }, (t) => {
  const dir = fixture(t, { [`pairlot/${prebuilt}`]: good });
  const flags = [permission, `--allow-fs-read=${dir}${path.sep}`, '--allow-addons'];
  // Without a harness's preload (the sanitize run's), which lies outside the package.
  const env = { ...process.env, NODE_OPTIONS: '' };
  const run = loadIn(dir, flags, env);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, `${prebuilt} 7`);

  fs.writeFileSync(path.join(dir, prebuilt), broken);
  const failed = loadIn(dir, flags, env);
  assert.match(failed.stderr, /pairlot: no native addon loads for/);
  assert.doesNotMatch(failed.stderr, /ERR_ACCESS_DENIED/);
});

test('on musl the error names musl and its build tools', { skip: process.platform !== 'linux' && 'Linux only' },
  (t) => {
    const dir = fixture(t, { 'report.cjs': "process.report.getReport = () => ({ header: {} });\n" });
    const run = loadIn(dir, ['--require', path.join(dir, '..', 'report.cjs')]);
    assert.match(run.stderr, new RegExp(`no native addon loads for ${platformDir} \\(musl\\)`));
    assert.match(run.stderr, /Alpine: apk add build-base cmake/);
    // Where glibc reports its version, the message is for glibc.
    if (!onMusl) assert.match(loadIn(dir).stderr, /Debian, Ubuntu: apt-get install g\+\+ cmake make/);
  });
