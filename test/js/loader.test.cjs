'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const platformDir = `${process.platform}-${process.arch}`;

test('import and require share one copy of the addon', async () => {
  const cjs = require('pairlot');
  const esm = await import('pairlot');
  assert.equal(esm.Pairlot, cjs.Pairlot);
  assert.equal(esm.Queue, cjs.Queue);
  assert.equal(esm.default, cjs);
  assert.deepEqual(Object.keys(esm).sort(), ['Pairlot', 'Queue', 'default']);
  const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
  assert.deepEqual(loaded, [path.join(root, 'build', 'Release', 'pairlot.node')]);
});

test('the tests run on the local build, not a prebuilt binary', () => {
  assert.ok(!fs.existsSync(path.join(root, 'prebuilds')),
    'prebuilds/ is left over from an interrupted npm pack: remove it');
});

// A package directory holding the loader and the given binaries.
function fixture(t, binaries) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'lib'));
  fs.copyFileSync(path.join(root, 'lib', 'binding.cjs'), path.join(dir, 'lib', 'binding.cjs'));
  for (const [where, contents] of Object.entries(binaries)) {
    fs.mkdirSync(path.join(dir, path.dirname(where)), { recursive: true });
    fs.writeFileSync(path.join(dir, where), contents);
  }
  return dir;
}

function loadIn(dir) {
  return spawnSync(process.execPath, ['-e',
    "const { Pairlot } = require('./lib/binding.cjs');" +
    "process.stdout.write(new Pairlot().Match('7', '1', '0', '0', [], []).self)"],
  { cwd: dir, encoding: 'utf8' });
}

const good = fs.readFileSync(path.join(root, 'build', 'Release', 'pairlot.node'));
const broken = Buffer.from('not a shared object');

test('the loader takes the first binary that loads', async (t) => {
  const cases = [
    { name: 'prebuilt only', binaries: { [`prebuilds/${platformDir}/pairlot.node`]: good } },
    { name: 'local build only', binaries: { 'build/Release/pairlot.node': good } },
    {
      name: 'broken prebuilt, good local build',
      binaries: { [`prebuilds/${platformDir}/pairlot.node`]: broken, 'build/Release/pairlot.node': good },
    },
  ];
  for (const { name, binaries } of cases) {
    await t.test(name, (t) => {
      const run = loadIn(fixture(t, binaries));
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout, '7');
    });
  }
});

test('with no binary that loads, the error names both and says how to build', (t) => {
  const run = loadIn(fixture(t, { [`prebuilds/${platformDir}/pairlot.node`]: broken }));
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, new RegExp(`pairlot: no usable native addon for ${platformDir}`));
  assert.match(run.stderr, new RegExp(`prebuilds/${platformDir}/pairlot.node: .+`));
  assert.match(run.stderr, /build\/Release\/pairlot.node: Cannot find module/);
  assert.match(run.stderr, /C\+\+17 compiler, CMake 3.19 or later and make or ninja .* `npm rebuild pairlot`/);
});
