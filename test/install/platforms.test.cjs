'use strict';

// `npm ci` of this package.json and package-lock.json on the platforms that
// contributors use besides linux-x64. npm refuses a package that is not
// optional and is for another os or cpu (EBADPLATFORM), and that stops the
// whole install. npm's --os and --cpu choose only among optional packages,
// so npm runs here told another platform by a preload, on npm's cache alone,
// with no script: the other platforms' optional packages, absent from the
// cache, are skipped as on a failed download.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, npmCli, run } = require('./helpers/pack.cjs');

const hosts = [['darwin', 'arm64'], ['darwin', 'x64'], ['win32', 'x64'], ['linux', 'arm64']];

test('npm ci of the lockfile installs every devDependency on every platform',
  { skip: !(process.platform === 'linux' && process.arch === 'x64') && 'the stand-in is a linux-x64 package' }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-platforms-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  // Named, since npm finds its cache elsewhere when it believes it is on Windows.
  const cache = run(process.execPath, [npmCli(), 'config', 'get', 'cache']).trim();
  const npmOn = ([platform, arch], dir, args) => {
    const preload = path.join(work, `${platform}-${arch}.cjs`);
    fs.writeFileSync(preload, `Object.defineProperty(process, 'platform', { value: '${platform}' });\n` +
      `Object.defineProperty(process, 'arch', { value: '${arch}' });\n`);
    const result = spawnSync(process.execPath, ['--require', preload, npmCli(), ...args, '--offline',
      '--ignore-scripts', '--no-audit', '--no-fund', '--cache', cache, '--logs-max=0'], { cwd: dir, encoding: 'utf8' });
    return { status: result.status, output: result.stdout + result.stderr };
  };

  // A stand-in for a toolchain package for linux-x64 alone, as a
  // devDependency that is not optional: a package of the lockfile for
  // linux-x64 alone, in a lockfile of its own. npm, so told, refuses it.
  const lockfile = require(path.join(root, 'package-lock.json'));
  const found = Object.entries(lockfile.packages).find(([, p]) => p.os?.join() === 'linux' && p.cpu?.join() === 'x64');
  assert.ok(found, 'the lockfile holds no package for linux-x64 alone to stand in');
  const [entry, locked] = found;
  const name = entry.replace(/^node_modules\//, '');
  const standIn = path.join(work, 'stand-in');
  fs.mkdirSync(standIn);
  const app = { name: 'app', version: '1.0.0', devDependencies: { [name]: locked.version } };
  fs.writeFileSync(path.join(standIn, 'package.json'), JSON.stringify(app));
  fs.writeFileSync(path.join(standIn, 'package-lock.json'), JSON.stringify({
    name: 'app', version: '1.0.0', lockfileVersion: 3, requires: true,
    packages: { '': app, [entry]: { ...locked, optional: undefined, dev: true } },
  }));

  const devDependencies = Object.keys(require(path.join(root, 'package.json')).devDependencies);
  for (const host of hosts) {
    await t.test(host.join('-'), () => {
      const refused = npmOn(host, standIn, ['ci']);
      assert.notEqual(refused.status, 0, refused.output);
      assert.match(refused.output, new RegExp(`EBADPLATFORM[^]*current: \\{"os":"${host[0]}","cpu":"${host[1]}"\\}`));

      const dir = path.join(work, host.join('-'));
      fs.mkdirSync(dir);
      for (const file of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(root, file), path.join(dir, file));
      const installed = npmOn(host, dir, ['ci']);
      assert.equal(installed.status, 0, installed.output);
      assert.deepEqual(devDependencies.filter((dep) => !fs.existsSync(path.join(dir, 'node_modules', dep, 'package.json'))),
        []);
    });
  }
});
