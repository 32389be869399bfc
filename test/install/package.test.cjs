'use strict';

// Packs the package as `npm pack` would publish it, checks the seven prebuilt
// binaries it carries, and installs it into a new project on a PATH that holds
// only node and npm.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { npmCli, run, pack, barePath, makeApp } = require('./helpers/pack.cjs');
const { brokenLinks } = require('./helpers/links.cjs');
const { place, keepLocalBuild, targets } = require('../../scripts/prebuild.cjs');
const { fetchPackage, integrityOf } = require('../../scripts/zig.cjs');

const napiExports = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];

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

// The names of the dynamic symbols an ELF binary defines.
function elfExports(binary) {
  return run('readelf', ['--dyn-syms', '--wide', binary]).split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f.length === 8 && /^(GLOBAL|WEAK)$/.test(f[4]) && f[6] !== 'UND')
    .map((f) => f[7]).sort();
}

const uleb = (buf, at) => {
  let value = 0;
  let scale = 1;
  for (;;) {
    const byte = buf[at.pos++];
    value += (byte & 0x7f) * scale;
    scale *= 128;
    if (byte < 0x80) return value;
  }
};

// What a 64-bit Mach-O binary says of itself: its CPU type, the minimum macOS
// version, the libraries it loads, and its exported symbols (from the export
// trie, with weak definitions marked), read from its load commands.
function machO(binary) {
  const buf = fs.readFileSync(binary);
  assert.equal(buf.readUInt32LE(0), 0xfeedfacf, `${binary} is no 64-bit Mach-O file`);
  const facts = { cpu: buf.readUInt32LE(4), fileType: buf.readUInt32LE(12), libraries: [], exports: [] };
  let trie;
  for (let i = 0, at = 32; i < buf.readUInt32LE(16); i++, at += buf.readUInt32LE(at + 4)) {
    const cmd = buf.readUInt32LE(at);
    const version = (v) => `${v >>> 16}.${(v >>> 8) & 0xff}`;
    if (cmd === 0x32) facts.minOS = version(buf.readUInt32LE(at + 12));        // LC_BUILD_VERSION
    if (cmd === 0x24) facts.minOS = version(buf.readUInt32LE(at + 8));         // LC_VERSION_MIN_MACOSX
    if (cmd === 0xc || cmd === 0x80000018) {                                    // LC_(WEAK_)LOAD_DYLIB
      const name = at + buf.readUInt32LE(at + 8);
      facts.libraries.push(buf.toString('latin1', name, buf.indexOf(0, name)));
    }
    if (cmd === 0x80000022) trie = [buf.readUInt32LE(at + 40), buf.readUInt32LE(at + 44)];  // LC_DYLD_INFO_ONLY
    if (cmd === 0x80000033) trie = [buf.readUInt32LE(at + 8), buf.readUInt32LE(at + 12)];   // LC_DYLD_EXPORTS_TRIE
  }
  // Each node: its terminal information (flags, 0x4 for weak), then its edges.
  const walk = (offset, prefix) => {
    const at = { pos: trie[0] + offset };
    const terminal = uleb(buf, at);
    const children = at.pos + terminal;
    if (terminal > 0) facts.exports.push(prefix + (uleb(buf, at) & 0x4 ? ' (weak)' : ''));
    at.pos = children;
    for (let n = buf[at.pos++]; n > 0; n--) {
      const end = buf.indexOf(0, at.pos);
      const edge = buf.toString('latin1', at.pos, end);
      at.pos = end + 1;
      walk(uleb(buf, at), prefix + edge);
    }
  };
  if (trie && trie[1] > 0) walk(0, '');
  facts.exports.sort();
  return facts;
}

// Each prebuilt's format-specific facts, read from the binary: libraries,
// symbol versions, exports and, for macOS, the minimum version.
const checks = {
  // Loadable on glibc 2.14 (x64) and 2.17 (arm64) and later, with no libstdc++.
  glibc(binary, floor) {
    const needed = [...run('readelf', ['-d', binary]).matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);
    assert.deepEqual(needed.filter((lib) => !/^(libc|libm|libgcc_s|ld-linux-[\w-]+)\.so/.test(lib)), []);
    const needs = versionNeeds(binary);
    assert.deepEqual(needs.filter((v) => !/^(GLIBC|GCC)_/.test(v)), []);
    const aboveFloor = needs.filter((v) => {
      const [major, minor] = v.replace(/^GLIBC_/, '').split('.').map(Number);
      return v.startsWith('GLIBC_') && (major > 2 || (major === 2 && minor > floor));
    });
    assert.deepEqual(aboveFloor, []);
    assert.deepEqual(elfExports(binary), napiExports);
  },
  // musl's loader takes libc.so as itself; nothing else is needed.
  musl(binary) {
    const needed = [...run('readelf', ['-d', binary]).matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);
    assert.deepEqual(needed, ['libc.so']);
    assert.deepEqual(versionNeeds(binary), []);
    assert.deepEqual(elfExports(binary), napiExports);
  },
  // Only Windows' own DLLs and the executable's Node-API, only Node-API exported.
  pe(binary) {
    const dump = run('x86_64-w64-mingw32-objdump', ['-p', binary]);
    assert.deepEqual([...dump.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1]).sort(),
      ['KERNEL32.dll', 'NODE.EXE', 'msvcrt.dll']);
    const start = dump.indexOf('[Ordinal/Name Pointer] Table');
    const table = dump.slice(start, dump.indexOf('\n\n', start));
    assert.deepEqual([...table.matchAll(/\[\s*\d+\] (\w+)/g)].map((m) => m[1]).sort(), napiExports);
  },
  // libSystem only; Node-API exported, with libc++'s replaceable operator
  // new and delete as weak definitions (zig's Mach-O linker takes no export
  // list) and the linker's image-header symbols.
  macho(binary, minOS, cpu) {
    const facts = machO(binary);
    assert.equal(facts.cpu, cpu);
    assert.equal(facts.fileType, 6, 'MH_DYLIB');
    assert.equal(facts.minOS, minOS);
    assert.deepEqual(facts.libraries, ['/usr/lib/libSystem.B.dylib']);
    const strong = facts.exports.filter((name) => !name.endsWith(' (weak)'));
    assert.deepEqual(strong, ['___dso_handle', '__mh_dylib_header', ...napiExports.map((n) => `_${n}`)]);
    const weak = facts.exports.filter((name) => name.endsWith(' (weak)'));
    assert.deepEqual(weak.filter((name) => !/^__Z(nw|na|dl|da)[\w]* \(weak\)$/.test(name)), []);
  },
};
// Each target's check and its argument: the glibc floor's minor version or
// macOS's minimum version.
const expected = {
  'linux-x64': [checks.glibc, 14],
  'linux-arm64': [checks.glibc, 17],
  'linux-x64-musl': [checks.musl],
  'linux-arm64-musl': [checks.musl],
  'win32-x64': [checks.pe],
  'darwin-x64': [checks.macho, '10.15'],
  'darwin-arm64': [checks.macho, '11.0'],
};

test('the packed tarball carries portable prebuilts and installs alone, with no script and no compiler',
  { timeout: 300_000, skip: process.platform === 'win32' && 'the toolchains are Linux programs' },
  (t) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-pack-'));
    t.after(() => fs.rmSync(work, { recursive: true, force: true }));
    const tarball = pack(work);
    // The prebuild says as each target ends which are still building.
    const ended = fs.readFileSync(path.join(work, 'pack.log'), 'utf8')
      .match(/^pairlot prebuild: \S+ built after \d+ s(; building [\w, -]+)?$/gm) ?? [];
    assert.deepEqual(ended.map((line) => line.split(' ')[2]).sort(), Object.keys(targets).sort());
    assert.match(ended.at(-1), / s$/);

    const files = run('tar', ['-tzf', tarball]).split('\n').filter(Boolean)
      .map((f) => f.replace(/^package\//, ''));
    assert.deepEqual(Object.keys(expected).sort(), Object.keys(targets).sort());
    const prebuilts = Object.keys(targets).map((target) => `prebuilds/${target}/pairlot.node`);
    for (const needed of ['package.json', 'README.md', 'LICENSE', 'CHANGELOG.md', 'index.d.cts',
      'lib/index.cjs', 'lib/binding.cjs', 'lib/source-build.cjs', 'lib/index.mjs', 'lib/redis.cjs', 'lib/lua/commit.lua',
      'lib/lua/includes/fence.lua', 'scripts/build.cjs',
      'CMakeLists.txt', 'src/main.cc', 'src/waiting_room.h', 'examples/ranked-queue.cjs',
      'examples/seeded-random.cjs', ...prebuilts]) {
      assert.ok(files.includes(needed), `tarball lacks ${needed}`);
    }
    assert.deepEqual(files.filter((f) => f.endsWith('.node')).sort(), prebuilts.sort());
    const unwanted = files.filter((f) => /^(test|bench|build|cmake|\.ci|scripts\/prebuild)|binding\.gyp/.test(f));
    assert.deepEqual(unwanted, []);

    const unpacked = path.join(work, 'unpacked');
    fs.mkdirSync(unpacked);
    run('tar', ['-xzf', tarball, '-C', unpacked]);
    const manifest = JSON.parse(fs.readFileSync(path.join(unpacked, 'package', 'package.json'), 'utf8'));
    assert.deepEqual(['preinstall', 'install', 'postinstall'].filter((s) => manifest.scripts?.[s]), []);
    assert.equal(manifest.dependencies, undefined);
    // What the shipped docs link to is in the tarball, not only in the repository.
    assert.deepEqual(brokenLinks(files, (f) => fs.readFileSync(path.join(unpacked, 'package', f), 'utf8')), []);

    // Format and machine as the prebuild checked them, then what each format tells.
    for (const [target, [check, arg]] of Object.entries(expected)) {
      const binary = path.join(unpacked, 'package', 'prebuilds', target, 'pairlot.node');
      assert.doesNotThrow(() => place(binary, target, path.join(work, 'placed')), target);
      try {
        check(binary, arg, targets[target].machine);
      } catch (err) {
        err.message = `${target}: ${err.message}`;
        throw err;
      }
    }
    const tarballSize = fs.statSync(tarball).size;
    assert.ok(tarballSize < 1.5 * 2 ** 20, `the tarball holds ${tarballSize} bytes`);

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
    assert.deepEqual(fs.readdirSync(path.join(modules, '.bin')).sort(), ['pairlot-build', 'pairlot-replay']);
    assert.ok(sizeOf(modules) < 4 * 2 ** 20, `node_modules holds ${sizeOf(modules)} bytes`);
    assert.ok(!fs.existsSync(path.join(modules, 'pairlot', 'build')), 'nothing was compiled');
    for (const entry of ['load.cjs', 'load.mjs']) {
      assert.equal(run(process.execPath, [entry], { cwd: app, env }), '1\n', entry);
    }
    // The installed command makes a recording and replays it.
    const replayBin = path.join(modules, '.bin', 'pairlot-replay');
    fs.writeFileSync(path.join(app, 'candidates.mjs'), 'export const today = { window: () => ({ range: 100 }) };\n');
    run(process.execPath, [replayBin, '--synthesize', 'traffic.ndjson', '--rate', '20', '--duration', '30'], { cwd: app, env });
    const replayed = JSON.parse(run(process.execPath, [replayBin, 'traffic.ndjson', '--candidates', 'candidates.mjs', '--json'],
      { cwd: app, env }));
    assert.equal(replayed.candidates[0].name, 'today');
    assert.ok(replayed.candidates[0].joined > 0);
    // An example with the seeded generator runs where it was installed.
    assert.match(run(process.execPath, [path.join('node_modules', 'pairlot', 'examples', 'score-band-workers.cjs')],
      { cwd: app, env }), /4 bands, near an edge +\d+ +mean wait/);
  });

test('the link check names a link to a missing file, one out of the package and an anchor no heading gives', () => {
  const docs = {
    'README.md': '# Queue\n## Queue\n[a](docs/api.md) [b](docs/api.md#errors) [c](#queue-1) [d](https://example.com/x)\n' +
      '[e](docs/gone.md) [f](../outside.md) [g](docs/api.md#no-such) [h](#nowhere) [i](examples/)\n' +
      '```md\n[in code](missing.md)\n```\n',
    'docs/api.md': '# API\n## `join()`: errors?\n### Errors\n[back](../README.md#queue) [ex](../examples/run.cjs)\n',
    'examples/run.cjs': '',
  };
  assert.deepEqual(brokenLinks(Object.keys(docs), (f) => docs[f]),
    ['README.md: docs/gone.md', 'README.md: ../outside.md', 'README.md: docs/api.md#no-such', 'README.md: #nowhere']);
});

test('a prebuilt slot takes only a binary of its own format and machine', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-place-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // The start of an ELF header, with the given machine, 64-bit and
  // little-endian unless told: class 1 is 32-bit (x32 has x86-64's machine),
  // data 2 big-endian.
  const elf = (machine, elfClass = 2, data = 1) => {
    const file = path.join(dir, `elf-${machine}-${elfClass}-${data}`);
    const header = Buffer.alloc(64);
    header.write('\x7fELF', 'latin1');
    header.writeUInt8(elfClass, 4);
    header.writeUInt8(data, 5);
    header.writeUInt8(1, 6);
    header.writeUInt16LE(machine, 18);
    fs.writeFileSync(file, header);
    return file;
  };
  const text = path.join(dir, 'not-elf');
  fs.writeFileSync(text, 'not a shared object');
  // A PE DLL header for the given machine, and a 64-bit Mach-O header for the given CPU.
  const pe = (machine) => {
    const file = path.join(dir, `pe-${machine}`);
    const header = Buffer.alloc(256);
    header.write('MZ', 'latin1');
    header.writeUInt32LE(0x80, 0x3c);
    header.write('PE\0\0', 0x80, 'latin1');
    header.writeUInt16LE(machine, 0x84);
    fs.writeFileSync(file, header);
    return file;
  };
  const macho = (cpu) => {
    const file = path.join(dir, `macho-${cpu}`);
    const header = Buffer.alloc(32);
    header.writeUInt32LE(0xfeedfacf, 0);
    header.writeUInt32LE(cpu, 4);
    fs.writeFileSync(file, header);
    return file;
  };
  const refused = [
    [elf(62), 'linux-arm64', /built for ELF machine 0x3e, not for linux-arm64 \(ELF machine 0xb7\)/],
    [elf(183), 'linux-x64-musl', /built for ELF machine 0xb7, not for linux-x64-musl \(ELF machine 0x3e\)/],
    [text, 'linux-x64', /no 64-bit ELF, PE or Mach-O file, not for linux-x64/],
    [elf(62, 1), 'linux-x64', /no 64-bit ELF, PE or Mach-O file, not for linux-x64 \(ELF machine 0x3e\)/],
    [elf(183, 2, 2), 'linux-arm64', /no 64-bit ELF, PE or Mach-O file, not for linux-arm64/],
    [elf(62), 'win32-x64', /built for ELF machine 0x3e, not for win32-x64 \(PE machine 0x8664\)/],
    [pe(0xaa64), 'win32-x64', /built for PE machine 0xaa64, not for win32-x64/],
    [macho(0x01000007), 'darwin-arm64', /built for Mach-O machine 0x1000007, not for darwin-arm64 \(Mach-O machine 0x100000c\)/],
    [pe(0x8664), 'darwin-x64', /built for PE machine 0x8664, not for darwin-x64/],
  ];
  for (const [binary, target, message] of refused) {
    assert.throws(() => place(binary, target, dir), message);
    assert.ok(!fs.existsSync(path.join(dir, target)), target);
  }
  for (const [binary, target] of [[elf(183), 'linux-arm64'], [pe(0x8664), 'win32-x64'], [macho(0x0100000c), 'darwin-arm64']]) {
    place(binary, target, dir);
    assert.ok(fs.existsSync(path.join(dir, target, 'pairlot.node')), target);
  }
});

// The local build (prepare's) goes into the slot the loader tries for this
// runtime's C library, and never over a binary already there.
test('a local build fills only this machine\'s own prebuilt slot, and only an empty one', async (t) => {
  const build = path.join(__dirname, '..', '..', 'build', 'Release', 'pairlot.node');
  const own = `${process.platform}-${process.arch}`;
  const libcs = [
    { name: 'glibc', report: { header: { glibcVersionRuntime: '2.36' } }, slot: own },
    { name: 'musl', report: { header: {} }, slot: process.platform === 'linux' ? `${own}-musl` : own },
  ];
  const { getReport } = process.report;
  t.after(() => { process.report.getReport = getReport; });
  for (const { name, report, slot } of libcs) {
    await t.test(name, (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-local-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
      fs.copyFileSync(build, path.join(dir, 'build', 'Release', 'pairlot.node'));
      process.report.getReport = () => report;
      keepLocalBuild(dir);
      assert.deepEqual(fs.readdirSync(path.join(dir, 'prebuilds')), [slot]);
      assert.ok(fs.readFileSync(path.join(dir, 'prebuilds', slot, 'pairlot.node')).equals(fs.readFileSync(build)));

      fs.writeFileSync(path.join(dir, 'prebuilds', slot, 'pairlot.node'), 'the prebuilt of a packed release');
      keepLocalBuild(dir);
      assert.equal(fs.readFileSync(path.join(dir, 'prebuilds', slot, 'pairlot.node'), 'utf8'),
        'the prebuilt of a packed release');
    });
  }
});

test('a fetched toolchain is unpacked only when its integrity is the pinned one, and only once',
  { skip: process.platform === 'win32' && 'the toolchains are Linux programs' }, (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-fetch-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  // A stand-in package, with a script that must not run.
  const source = path.join(work, 'stand-in');
  fs.mkdirSync(source);
  fs.writeFileSync(path.join(source, 'package.json'),
    '{ "name": "stand-in", "version": "1.0.0", "scripts": { "prepack": "echo ran > ran" } }\n');
  fs.writeFileSync(path.join(source, 'zig'), 'the compiler\n');
  const [{ integrity }] = JSON.parse(run('npm', ['pack', source, '--json', '--ignore-scripts', '--pack-destination', work]));
  assert.equal(integrityOf(path.join(work, 'stand-in-1.0.0.tgz')), integrity);
  const cache = path.join(work, 'cache');
  const dir = path.join(cache, 'zig-1');
  const lines = [];
  const log = (line) => lines.push(line);

  const wrong = `sha512-${Buffer.alloc(64).toString('base64')}`;
  assert.throws(() => fetchPackage(source, wrong, dir, log),
    { message: `${source} is not the package pinned: its tarball's integrity is ${integrity}, ` +
      `not ${wrong}; nothing of it was unpacked` });
  assert.deepEqual(fs.readdirSync(cache), []);

  fetchPackage(source, integrity, dir, log);
  assert.equal(fs.readFileSync(path.join(dir, 'zig'), 'utf8'), 'the compiler\n');
  assert.deepEqual(fs.readdirSync(cache), ['zig-1']);
  assert.ok(!fs.existsSync(path.join(source, 'ran')), 'the package\'s script ran');
  fs.rmSync(source, { recursive: true });
  fetchPackage(source, integrity, dir, log);
  assert.deepEqual(lines, [`pairlot prebuild: fetching ${source} into ${dir}`,
    `pairlot prebuild: fetching ${source} into ${dir}`]);
});

test('packing without the cross toolchain names each missing program and builds nothing',
  { skip: process.platform === 'win32' && 'the toolchains are Linux programs' }, (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-toolless-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const bin = barePath(path.join(work, 'bin'), {});
  const result = spawnSync(process.execPath, [path.join(__dirname, '..', '..', 'scripts', 'prebuild.cjs'), '--pack'],
    { env: { ...process.env, PATH: bin }, encoding: 'utf8' });
  assert.equal(result.status, 1, result.stderr);
  assert.match(result.stderr, /^pairlot prebuild: the cross toolchain is incomplete; missing: /);
  for (const tool of ['x86_64-linux-gnu-g++ (Debian: g++)', 'aarch64-linux-gnu-g++ (Debian: g++-aarch64-linux-gnu)',
    'x86_64-w64-mingw32-g++-posix (Debian: g++-mingw-w64-x86-64-posix)']) {
    assert.ok(result.stderr.includes(tool), result.stderr);
  }
  assert.doesNotMatch(result.stderr, /CMake|cmake-js|fetching/);
});
