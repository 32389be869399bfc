'use strict';

// `npm run prebuild`: builds the portable addon for every target with the
// target's CMake toolchain file, side by side (the musl and macOS ones with
// the zig that scripts/zig.cjs fetches), checks that each binary is of its
// target's format and machine, and places it in
// prebuilds/<target>/pairlot.node.
//   --pack    (prepack) the same, and drops the prepare script from
//             package.json, since npm 11 warns of a prepare script in a
//             tarball installed from a file
//   --unpack  (postpack) deletes prebuilds/ and restores package.json
//   --local   (prepare) builds from source into build/Release and places the
//             build in this machine's slot unless the slot is filled: npm
//             packs a package installed from a git URL after prepare, and
//             so it carries the build

const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { compile, cmakeJs } = require('./build.cjs');
const { zigPath } = require('./zig.cjs');

const root = path.join(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');
const manifest = path.join(root, 'package.json');
const savedManifest = path.join(root, 'build-prebuild', 'package.json');

// Each slot: its toolchain file, the programs that file needs with where they
// come from, whether it builds with zig (which scripts/zig.cjs fetches), and
// the binary's format and machine (ELF e_machine, PE machine, Mach-O cputype).
const targets = {
  'linux-x64': {
    toolchain: 'x86_64-linux-gnu.cmake', tools: { 'x86_64-linux-gnu-g++': 'Debian: g++' },
    format: 'ELF', machine: 62,
  },
  'linux-arm64': {
    toolchain: 'aarch64-linux-gnu.cmake', tools: { 'aarch64-linux-gnu-g++': 'Debian: g++-aarch64-linux-gnu' },
    format: 'ELF', machine: 183,
  },
  'linux-x64-musl': { toolchain: 'x86_64-linux-musl.cmake', tools: {}, zig: true, format: 'ELF', machine: 62 },
  'linux-arm64-musl': { toolchain: 'aarch64-linux-musl.cmake', tools: {}, zig: true, format: 'ELF', machine: 183 },
  'darwin-x64': { toolchain: 'x86_64-macos.cmake', tools: {}, zig: true, format: 'Mach-O', machine: 0x01000007 },
  'darwin-arm64': { toolchain: 'aarch64-macos.cmake', tools: {}, zig: true, format: 'Mach-O', machine: 0x0100000c },
  'win32-x64': {
    toolchain: 'x86_64-w64-mingw32.cmake',
    tools: {
      'x86_64-w64-mingw32-g++-posix': 'Debian: g++-mingw-w64-x86-64-posix',
      'x86_64-w64-mingw32-dlltool': 'Debian: binutils-mingw-w64-x86-64',
    },
    format: 'PE', machine: 0x8664,
  },
};

// The format and machine of a 64-bit little-endian shared object, read from
// its header: { format: 'ELF' | 'PE' | 'Mach-O', machine }, or undefined.
function binaryKind(file) {
  const head = Buffer.alloc(4096);
  const fd = fs.openSync(file, 'r');
  let size;
  try {
    size = fs.readSync(fd, head, 0, head.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  if (size >= 20 && head.subarray(0, 4).equals(Buffer.from('\x7fELF', 'latin1')) && head[4] === 2 && head[5] === 1) {
    return { format: 'ELF', machine: head.readUInt16LE(18) };
  }
  if (size >= 8 && head.readUInt32LE(0) === 0xfeedfacf) return { format: 'Mach-O', machine: head.readUInt32LE(4) };
  if (size >= 64 && head.toString('latin1', 0, 2) === 'MZ') {
    const pe = head.readUInt32LE(0x3c);
    if (pe + 6 <= size && head.toString('latin1', pe, pe + 4) === 'PE\0\0') {
      return { format: 'PE', machine: head.readUInt16LE(pe + 4) };
    }
  }
  return undefined;
}

const describe = ({ format, machine }) => `${format} machine 0x${machine.toString(16)}`;

// Copies binary to <dir>/<target>/pairlot.node; refuses a binary of another
// format or machine.
function place(binary, target, dir) {
  const want = targets[target];
  if (want) {
    const got = binaryKind(binary);
    if (!got || got.format !== want.format || got.machine !== want.machine) {
      throw new Error(`${binary} is ${got ? `built for ${describe(got)}` : 'no 64-bit ELF, PE or Mach-O file'}, ` +
        `not for ${target} (${describe(want)}): check the compiler that built it`);
    }
  }
  fs.mkdirSync(path.join(dir, target), { recursive: true });
  fs.copyFileSync(binary, path.join(dir, target, 'pairlot.node'));
}

// The programs of every target that are not there, each with where it comes from.
function missingTools() {
  const missing = new Map();
  for (const { tools } of Object.values(targets)) {
    for (const [tool, from] of Object.entries(tools)) {
      if (spawnSync(tool, ['--version'], { stdio: 'ignore' }).error !== undefined) missing.set(tool, from);
    }
  }
  return [...missing].map(([tool, from]) => `${tool} (${from})`);
}

// Builds one target into build-prebuild/<target>, its output in
// build-prebuild/<target>.log, with the given zig where the target needs it;
// resolves to the exit status.
function build(target, zig) {
  const out = path.join('build-prebuild', target);
  const [command, args] = cmakeJs(['--out', out, '--CDPAIRLOT_PORTABLE=ON',
    `--CDCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', targets[target].toolchain)}`,
    ...(targets[target].zig ? [`--CDPAIRLOT_ZIG=${zig}`] : [])]);
  const log = fs.openSync(path.join(root, `${out}.log`), 'w');
  return new Promise((resolve) => {
    spawn(command, args, { cwd: root, stdio: ['ignore', log, log] })
      .on('close', (status) => {
        fs.closeSync(log);
        resolve(status === null ? 1 : status);
      });
  });
}

// Builds every target side by side, with a line on stderr as each one ends,
// since the whole takes half a minute; resolves to the targets that failed.
async function buildAll(zig) {
  const names = Object.keys(targets);
  const building = new Set(names);
  const start = Date.now();
  console.error(`pairlot prebuild: building ${names.join(', ')} side by side ` +
    `(the output of each in build-prebuild/<target>.log)`);
  const failed = [];
  await Promise.all(names.map(async (target) => {
    const status = await build(target, zig);
    building.delete(target);
    if (status !== 0) failed.push(target);
    const rest = building.size > 0 ? `; building ${[...building].join(', ')}` : '';
    console.error(`pairlot prebuild: ${target} ${status === 0 ? 'built' : 'FAILED'} ` +
      `after ${Math.round((Date.now() - start) / 1000)} s${rest}`);
  }));
  return failed;
}

// This machine's slot, as the loader names it: linux-x64-musl on musl.
function ownSlot() {
  const musl = process.platform === 'linux' && !process.report.getReport().header.glibcVersionRuntime;
  return `${process.platform}-${process.arch}${musl ? '-musl' : ''}`;
}

// Copies the local build of the package in dir into this machine's prebuilt
// slot, unless the slot holds a binary already.
function keepLocalBuild(dir) {
  const slot = ownSlot();
  if (!fs.existsSync(path.join(dir, 'prebuilds', slot, 'pairlot.node'))) {
    place(path.join(dir, 'build', 'Release', 'pairlot.node'), slot, path.join(dir, 'prebuilds'));
  }
}

async function main(option) {
  if (option === '--unpack') {
    fs.rmSync(prebuilds, { recursive: true, force: true });
    if (fs.existsSync(savedManifest)) fs.renameSync(savedManifest, manifest);
    return 0;
  }
  if (option === '--local') {
    const status = compile([]);
    if (status === 0) keepLocalBuild(root);
    return status;
  }
  const missing = missingTools();
  if (missing.length > 0) {
    console.error(`pairlot prebuild: the cross toolchain is incomplete; missing: ${missing.join(', ')}.\n` +
      'On Debian or Ubuntu as root, `npm start` installs all of it.');
    return 1;
  }
  let zig;
  try {
    zig = zigPath();
  } catch (err) {
    console.error(`pairlot prebuild: ${err.message}`);
    return 1;
  }
  fs.rmSync(prebuilds, { recursive: true, force: true });
  fs.mkdirSync(path.join(root, 'build-prebuild'), { recursive: true });
  const failed = await buildAll(zig);
  for (const target of failed) {
    const log = path.join(root, 'build-prebuild', `${target}.log`);
    console.error(`pairlot prebuild: ${target} failed; its output (${log}):\n${fs.readFileSync(log, 'utf8')}`);
  }
  if (failed.length > 0) return 1;
  for (const target of Object.keys(targets)) {
    place(path.join(root, 'build-prebuild', target, 'Release', 'pairlot.node'), target, prebuilds);
  }
  if (option === '--pack') {
    const text = fs.readFileSync(manifest, 'utf8');
    const packed = JSON.parse(text);
    delete packed.scripts.prepare;
    fs.writeFileSync(savedManifest, text);
    fs.writeFileSync(manifest, JSON.stringify(packed, null, 2) + '\n');
  }
  return 0;
}

if (require.main === module) {
  main(process.argv[2]).then((status) => { process.exitCode = status; });
}

module.exports = { place, binaryKind, keepLocalBuild, targets };
