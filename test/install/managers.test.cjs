'use strict';

// Installs the packed tarball from its file, with no compiler on PATH and no
// network, under each package manager a Node.js team uses, and loads it
// through require and import. Then the source-build path, with the prebuilt
// removed: the loader's message and the build command it gives, without and
// with a compiler, under npm and under pnpm, which blocks install scripts.
// The managers come from the registry.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { root, npmCli, pack, barePath, makeApp } = require('./helpers/pack.cjs');
const { commands } = require('../../lib/source-build.cjs');

// Resolves to { status, output } with stdout and stderr together.
function spawn(command, args, options) {
  return new Promise((resolve) => {
    execFile(command, args, { encoding: 'utf8', maxBuffer: 64 * 2 ** 20, ...options },
      (err, stdout, stderr) => resolve({ status: err ? err.code : 0, output: stdout + stderr }));
  });
}

async function ok(command, args, options) {
  const { status, output } = await spawn(command, args, options);
  assert.equal(status, 0, `${command} ${args.join(' ')} exited ${status}\n${output}`);
  return output;
}

// Each manager's CLI, run by node (bun is its own binary), from where
// `npm install -g --prefix` put it.
const managers = {
  npm10: { pkg: 'npm@10', cli: 'lib/node_modules/npm/bin/npm-cli.js', name: 'npm' },
  pnpm10: { pkg: 'pnpm@10', cli: 'lib/node_modules/pnpm/bin/pnpm.cjs', name: 'pnpm' },
  yarn1: { pkg: 'yarn@1', cli: 'lib/node_modules/yarn/bin/yarn.js', name: 'yarn' },
  yarn4: { pkg: '@yarnpkg/cli-dist@4', cli: 'lib/node_modules/@yarnpkg/cli-dist/bin/yarn.js', name: 'yarn' },
  bun: { pkg: 'bun@1', binary: 'bin/bun', name: 'bun' },
};

// What a manager may print when it skips, blocks or runs a package's scripts.
const policyMessage = /script|node-gyp|approve|untrusted|blocked|must be built|YN0004|YN0007|rebuild/i;

const yarnrc = (linker) =>
  `nodeLinker: ${linker}\nenableGlobalCache: false\nenableTelemetry: false\nenableNetwork: false\n`;

test('the tarball installs cleanly and loads under every package manager', { timeout: 600_000 }, async (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-managers-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const tarball = pack(work);
  const installed = {};
  await Promise.all(Object.entries(managers).map(async ([key, { pkg, cli, binary }]) => {
    const prefix = path.join(work, 'managers', key);
    await ok(process.execPath, [npmCli(), 'install', '-g', '--prefix', prefix, pkg, '--no-audit', '--no-fund']);
    installed[key] = binary ? [path.join(prefix, binary)] : [process.execPath, path.join(prefix, cli)];
  }));
  installed.npm11 = [process.execPath, npmCli()];
  // Runs a manager with the given arguments.
  const manage = (key, args, options) => ok(installed[key][0], [...installed[key].slice(1), ...args], options);
  assert.match(await manage('npm11', ['--version']), /^11\./);

  // cli: the manager; add: its arguments to add the tarball; yarnrc: Yarn 4's linker.
  const npmAdd = ['install', tarball, '--offline', '--no-audit', '--no-fund'];
  const cases = [
    { name: 'npm 11', cli: 'npm11', add: npmAdd },
    { name: 'npm 11 --ignore-scripts', cli: 'npm11', add: [...npmAdd, '--ignore-scripts'] },
    { name: 'npm 10', cli: 'npm10', add: npmAdd },
    { name: 'pnpm 10', cli: 'pnpm10', add: ['add', tarball, '--offline', '--store-dir', path.join(work, 'pnpm-store')] },
    { name: 'Yarn 1', cli: 'yarn1', add: ['add', `file:${tarball}`, '--offline', '--cache-folder', path.join(work, 'yarn1-cache')] },
    { name: 'Yarn 4 node-modules', cli: 'yarn4', add: ['add', `pairlot@file:${tarball}`], yarnrc: 'node-modules' },
    { name: "Yarn 4 Plug'n'Play", cli: 'yarn4', add: ['add', `pairlot@file:${tarball}`], yarnrc: 'pnp' },
    { name: 'Bun', cli: 'bun', add: ['add', tarball] },
  ];
  await Promise.all(cases.map(({ name, cli, add, yarnrc: linker }, i) => t.test(name, async () => {
    const app = makeApp(path.join(work, `app-${i}`));
    const bin = barePath(path.join(work, `bin-${i}`), {});
    const env = { ...process.env, PATH: bin, BUN_INSTALL_CACHE_DIR: path.join(work, 'bun-cache') };
    if (linker) fs.writeFileSync(path.join(app, '.yarnrc.yml'), yarnrc(linker));
    const log = await manage(cli, add, { cwd: app, env });
    assert.doesNotMatch(log, policyMessage);
    for (const entry of ['load.cjs', 'load.mjs']) {
      const loaded = linker === 'pnp'
        ? await manage(cli, ['node', entry], { cwd: app, env })
        : await ok(process.execPath, [entry], { cwd: app, env });
      assert.equal(loaded, '1\n', `${entry}\n${log}`);
    }
  })));

  // The source-build path, with no prebuilt for this platform. manager
  // adds the tarball; tools are the programs the build command runs; node runs
  // the app (Plug'n'Play through `yarn node`); config is the manager's file.
  const installDoc = fs.readFileSync(path.join(root, 'docs', 'install.md'), 'utf8');
  const yarn4 = installed.yarn4[1];
  // The tarball without this platform's prebuilt, as on a platform with none:
  // pnpm lays the package out anew when its peers arrive.
  const unpacked = path.join(work, 'unpacked');
  fs.mkdirSync(unpacked);
  await ok('tar', ['-xzf', tarball, '-C', unpacked]);
  fs.rmSync(path.join(unpacked, 'package', 'prebuilds', `${process.platform}-${process.arch}`), { recursive: true });
  const bare = path.join(work, 'no-prebuilt', path.basename(tarball));
  fs.mkdirSync(path.dirname(bare));
  await ok('tar', ['-czf', bare, '-C', unpacked, 'package']);
  const npmAddBare = ['install', bare, '--offline', '--no-audit', '--no-fund'];
  const sourceBuilds = [
    {
      layout: 'npm',
      manager: 'npm11',
      add: npmAddBare,
      tools: { npm: npmCli(), npx: path.join(path.dirname(npmCli()), 'npx-cli.js') },
      node: [process.execPath],
    },
    {
      layout: 'pnpm',
      manager: 'pnpm10',
      add: ['add', bare, '--offline'],
      tools: { pnpm: installed.pnpm10[1] },
      node: [process.execPath],
      config: ['.npmrc', `store-dir=${path.join(work, 'pnpm-store')}\n`],
    },
    {
      layout: 'yarn-pnp',
      manager: 'yarn4',
      add: ['add', `pairlot@file:${bare}`],
      tools: { yarn: yarn4 },
      node: [process.execPath, yarn4, 'node'],
      config: ['.yarnrc.yml', yarnrc('pnp').replace('enableNetwork: false', 'enableNetwork: true')],
    },
  ];
  await Promise.all(sourceBuilds.map(({ layout, manager, add, tools, node, config }) =>
    t.test(`source build, ${layout}`, async () => {
      const app = makeApp(path.join(work, `source-${layout}`));
      if (config) fs.writeFileSync(path.join(app, config[0]), config[1]);
      const bin = barePath(path.join(work, `source-bin-${layout}`), tools);
      const env = {
        ...process.env,
        PATH: bin,
        npm_config_prefer_offline: 'true',
      };
      const load = (...args) => spawn(node[0], [...node.slice(1), ...args], { cwd: app, env });
      // The installed package's directory, as the app resolves it.
      const where = async () => fs.realpathSync(path.dirname(
        (await load('-p', "require.resolve('pairlot/package.json')")).output.trim()));
      await manage(manager, add, { cwd: app, env });

      const failed = await load('load.cjs');
      assert.notEqual(failed.status, 0);
      assert.match(failed.output, /No source build was made: pairlot runs no install script/);
      assert.ok(failed.output.includes(`run in your project's directory:\n  ${commands[layout]}\n`), failed.output);
      assert.ok(installDoc.includes(commands[layout]), `docs/install.md does not give ${commands[layout]}`);

      const noCompiler = await spawn('/bin/sh', ['-c', commands[layout]], { cwd: app, env });
      assert.notEqual(noCompiler.status, 0, noCompiler.output);
      assert.match(noCompiler.output, /C\+\+ Compiler toolset is not available/);
      assert.notEqual((await load('load.cjs')).status, 0);

      const withCompiler = { ...env, PATH: `${bin}${path.delimiter}${process.env.PATH}` };
      await ok('/bin/sh', ['-c', commands[layout]], { cwd: app, env: withCompiler });
      assert.ok(fs.existsSync(path.join(await where(), 'build', 'Release', 'pairlot.node')));
      for (const entry of ['load.cjs', 'load.mjs']) {
        assert.equal((await load(entry)).output, '1\n', entry);
      }
    })));
});
