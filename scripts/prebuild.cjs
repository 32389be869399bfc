'use strict';

// `npm run prebuild`: builds the portable addon for every target with the
// target's CMake toolchain file, checks that each binary is for its target's
// machine, and places it in prebuilds/<target>/pairlot.node.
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
const { compile } = require('./build.cjs');

const root = path.join(__dirname, '..');
const prebuilds = path.join(root, 'prebuilds');
const manifest = path.join(root, 'package.json');
const savedManifest = path.join(root, 'build-prebuild', 'package.json');

// ELF machine numbers: EM_X86_64 and EM_AARCH64.
const targets = {
  'linux-x64': { toolchain: 'x86_64-linux-gnu.cmake', machine: 62 },
  'linux-arm64': { toolchain: 'aarch64-linux-gnu.cmake', machine: 183 },
};

// The e_machine field of a little-endian ELF file, or undefined for any other file.
function elfMachine(file) {
  const header = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, header, 0, header.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  const elf = header.subarray(0, 4).equals(Buffer.from('\x7fELF', 'latin1')) && header[5] === 1;
  return elf ? header.readUInt16LE(18) : undefined;
}

// Copies binary to <dir>/<target>/pairlot.node; refuses a binary for another machine.
function place(binary, target, dir) {
  const want = targets[target] && targets[target].machine;
  if (want !== undefined) {
    const got = elfMachine(binary);
    if (got !== want) {
      throw new Error(`${binary} is ${got === undefined ? 'no little-endian ELF file' : `built for ELF machine ${got}`}, ` +
        `not for ${target} (ELF machine ${want}): check the compiler that built it`);
    }
  }
  fs.mkdirSync(path.join(dir, target), { recursive: true });
  fs.copyFileSync(binary, path.join(dir, target, 'pairlot.node'));
}

function main(option) {
  if (option === '--unpack') {
    fs.rmSync(prebuilds, { recursive: true, force: true });
    if (fs.existsSync(savedManifest)) fs.renameSync(savedManifest, manifest);
    return 0;
  }
  if (option === '--local') {
    const status = compile([]);
    const own = process.platform + '-' + process.arch;
    if (status === 0 && !fs.existsSync(path.join(prebuilds, own, 'pairlot.node'))) {
      place(path.join(root, 'build', 'Release', 'pairlot.node'), own, prebuilds);
    }
    return status;
  }
  fs.rmSync(prebuilds, { recursive: true, force: true });
  for (const [target, { toolchain }] of Object.entries(targets)) {
    const out = path.join('build-prebuild', target);
    const status = compile(['--out', out, '--CDPAIRLOT_PORTABLE=ON',
      `--CDCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', toolchain)}`]);
    if (status !== 0) return status;
    place(path.join(root, out, 'Release', 'pairlot.node'), target, prebuilds);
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

if (require.main === module) process.exitCode = main(process.argv[2]);

module.exports = { place };
