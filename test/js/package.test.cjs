'use strict';

// Packs the package as `npm pack` would publish it, checks the two prebuilt
// binaries it carries, and installs it into a new project on a PATH that holds
// only node and npm.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { npmCli, run, pack, barePath, makeApp } = require('../install/pack.cjs');
const { place } = require('../../scripts/prebuild.cjs');

const machines = { 'linux-x64': 'X86-64', 'linux-arm64': 'AArch64' };

// Bytes of every file under dir.
function sizeOf(dir) {
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile())
    .reduce((sum, entry) => sum + fs.statSync(path.join(entry.parentPath, entry.name)).size, 0);
}

// The symbol versions a binary needs from its libraries, as GLIBC_2.14.
function versionNeeds(binary) {
  const needs = run('readelf', ['-V', '--wide', binary]).matchAll(/Name: (\w+_[\d.]+)/g);
  return [...new Set([...needs].map((m) => m[1]))];
}

test('the packed tarball carries portable prebuilts and installs alone, with no script and no compiler',
  { timeout: 300_000 }, (t) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-pack-'));
    t.after(() => fs.rmSync(work, { recursive: true, force: true }));
    const tarball = pack(work);

    const files = run('tar', ['-tzf', tarball]).split('\n').filter(Boolean)
      .map((f) => f.replace(/^package\//, ''));
    const prebuilts = Object.keys(machines).map((target) => `prebuilds/${target}/pairlot.node`);
    for (const needed of ['package.json', 'README.md', 'LICENSE', 'CHANGELOG.md', 'index.d.cts',
      'lib/index.cjs', 'lib/binding.cjs', 'lib/source-build.cjs', 'lib/index.mjs', 'scripts/build.cjs',
      'CMakeLists.txt', 'src/main.cc', 'src/waiting_room.h', ...prebuilts]) {
      assert.ok(files.includes(needed), `tarball lacks ${needed}`);
    }
    assert.deepEqual(files.filter((f) => f.endsWith('.node')).sort(), prebuilts.sort());
    const unwanted = files.filter((f) => /^(test|bench|build|examples|cmake|\.ci|scripts\/prebuild)|binding\.gyp/.test(f));
    assert.deepEqual(unwanted, []);

    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    run('tar', ['-xzf', tarball, '-C', unpacked]);
    const manifest = JSON.parse(fs.readFileSync(path.join(unpacked, 'package', 'package.json'), 'utf8'));
    assert.deepEqual(['preinstall', 'install', 'postinstall'].filter((s) => manifest.scripts?.[s]), []);
    assert.equal(manifest.dependencies, undefined);

    // Loadable on glibc 2.17 and later with no libstdc++: read from the binaries.
    for (const [target, machine] of Object.entries(machines)) {
      const binary = path.join(unpacked, 'package', 'prebuilds', target, 'pairlot.node');
      assert.match(run('readelf', ['-h', binary]), new RegExp(`Machine:\\s+.*${machine}`), target);
      const needed = [...run('readelf', ['-d', binary]).matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);
      assert.deepEqual(needed.filter((lib) => !/^(libc|libm|libgcc_s|ld-linux-[\w-]+)\.so/.test(lib)), [], target);
      const needs = versionNeeds(binary);
      assert.deepEqual(needs.filter((v) => !/^(GLIBC|GCC)_/.test(v)), [], target);
      const aboveFloor = needs.filter((v) => {
        const [major, minor] = v.replace(/^GLIBC_/, '').split('.').map(Number);
        return v.startsWith('GLIBC_') && (major > 2 || (major === 2 && minor > 17));
      });
      assert.deepEqual(aboveFloor, [], target);
    }

    // npm with scripts allowed, on a PATH with no compiler: nothing to run.
    const bin = barePath(path.join(work, 'bin'), { npm: npmCli() });
    const env = { ...process.env, PATH: bin };
    const app = makeApp(path.join(work, 'app'));
    const log = run(process.execPath, [npmCli(), 'install', tarball, '--offline', '--no-audit', '--no-fund',
      '--foreground-scripts'], { cwd: app, env });
    assert.doesNotMatch(log, /script|build/i);
    assert.match(log, /added 1 package\b/);
    const modules = path.join(app, 'node_modules');
    assert.deepEqual(fs.readdirSync(modules).sort(), ['.bin', '.package-lock.json', 'pairlot']);
    assert.deepEqual(fs.readdirSync(path.join(modules, '.bin')), ['pairlot-build']);
    assert.ok(sizeOf(modules) < 2 * 2 ** 20, `node_modules holds ${sizeOf(modules)} bytes`);
    assert.ok(!fs.existsSync(path.join(modules, 'pairlot', 'build')), 'nothing was compiled');
    for (const entry of ['load.cjs', 'load.mjs']) {
      assert.equal(run(process.execPath, [entry], { cwd: app, env }), '1\n', entry);
    }
  });

test('a prebuilt slot takes only a binary for its own machine', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-place-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The start of a 64-bit little-endian ELF header, with the given machine.
  const elf = (machine) => {
    const file = path.join(dir, `elf-${machine}`);
    const header = Buffer.alloc(64);
    header.write('\x7fELF\x02\x01\x01', 'latin1');
    header.writeUInt16LE(machine, 18);
    fs.writeFileSync(file, header);
    return file;
  };
  const text = path.join(dir, 'not-elf');
  fs.writeFileSync(text, 'not a shared object');
  assert.throws(() => place(elf(62), 'linux-arm64', dir),
    /built for ELF machine 62, not for linux-arm64 \(ELF machine 183\)/);
  assert.throws(() => place(text, 'linux-x64', dir), /no little-endian ELF file, not for linux-x64/);
  assert.ok(!fs.existsSync(path.join(dir, 'linux-arm64')));
  place(elf(183), 'linux-arm64', dir);
  assert.ok(fs.existsSync(path.join(dir, 'linux-arm64', 'pairlot.node')));
});
