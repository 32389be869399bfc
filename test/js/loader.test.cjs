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
const prebuilt = `prebuilds/${platformDir}/pairlot.node`;
const localBuild = 'build/Release/pairlot.node';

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

function loadIn(dir) {
  return spawnSync(process.execPath, ['-e',
    "const { Pairlot } = require('./lib/binding.cjs');" +
    "const [file] = Object.keys(require.cache).filter((f) => f.endsWith('.node'));" +
    "process.stdout.write(require('path').relative(process.cwd(), file) + ' ' +" +
    "  new Pairlot().Match('7', '1', '0', '0', [], []).self)"],
  { cwd: dir, encoding: 'utf8' });
}

const good = fs.readFileSync(path.join(root, localBuild));
const broken = Buffer.alloc(4096, 'not a shared object');

test('the loader takes a local build first, then the prebuilt', async (t) => {
  const cases = [
    { name: 'prebuilt only', files: { [prebuilt]: good }, loads: prebuilt },
    { name: 'local build only', files: { [localBuild]: good }, loads: localBuild },
    { name: 'both', files: { [prebuilt]: good, [localBuild]: good }, loads: localBuild },
    { name: 'broken local build, good prebuilt', files: { [prebuilt]: good, [localBuild]: broken }, loads: prebuilt },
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
  assert.match(run.stderr, new RegExp(`pairlot: no native addon loads for ${platformDir} on Node.js ${process.version}`));
  const tried = run.stderr.slice(run.stderr.indexOf('Tried:'));
  assert.ok(tried.includes(`  ${path.join(dir, localBuild)}:\n    absent\n`), tried);
  assert.ok(tried.includes(`  ${path.join(dir, prebuilt)}:\n    ${path.join(dir, prebuilt)}: invalid ELF header\n`), tried);
  assert.match(run.stderr, /No source build was made: pairlot runs no install script/);
  assert.ok(run.stderr.includes(`run in your project's directory:\n  ${commands.npm}\n`), run.stderr);

  fs.mkdirSync(path.join(dir, 'build'));
  assert.match(loadIn(dir).stderr, new RegExp(`A source build was started in ${path.join(dir, 'build')} but left no pairlot.node`));
});

test('the build command fits the package manager that laid out the project', async (t) => {
  const cases = [
    { layout: 'npm', where: 'app/node_modules/pairlot', files: { 'app/package-lock.json': '{}' } },
    { layout: 'npm', where: 'pairlot', files: {} },
    { layout: 'yarn', where: 'app/node_modules/pairlot', files: { 'app/yarn.lock': '' } },
    { layout: 'bun', where: 'app/node_modules/pairlot', files: { 'app/bun.lock': '{}' } },
    { layout: 'pnpm', where: 'app/node_modules/.pnpm/pairlot@0.1.0/node_modules/pairlot', files: {} },
  ];
  for (const { layout, where, files } of cases) {
    await t.test(`${layout} in ${where}`, (t) => {
      const run = loadIn(fixture(t, files, where));
      assert.ok(run.stderr.includes(`\n  ${commands[layout]}\n`), run.stderr);
    });
  }
});

test('pairlot-build without the build tools, or inside a zip, says what to run', async (t) => {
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
