'use strict';

// The packed tarball, installed by npm, under the other runtimes of the
// registry: Bun, and Deno with no permission but FFI and reading the project.
// Each loads the addon and pairs through a pool, a Queue pairs on its
// timer, and pairlot/redis loads. Linux x64 only: the runtimes are the registry's x64 builds.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { npmCli, run, pack, makeApp } = require('./helpers/pack.cjs');

// Exact versions, so that a new release of either cannot turn CI red unseen.
const runtimes = {
  bun: { pkg: 'bun@1.5.0', binary: 'bin/bun', args: [] },
  deno: { pkg: 'deno@2.9.6', binary: 'bin/deno', args: (app) => ['run', '--allow-ffi', `--allow-read=${app}`] },
};

// Neither participant pairs on joining, with no window at first; the timer's
// sweep pairs them once their windows have widened. The queue's timer keeps
// no process alive, so a deadline does.
const timed = `const { Queue } = require('pairlot');
const queue = new Queue({ window: (waitedMs) => ({ range: waitedMs >= 20 ? 10 : 0 }), sweepIntervalMs: 10 });
const deadline = setTimeout(() => { console.log('no pair'); process.exitCode = 1; }, 10000);
queue.on('pair', (a, b) => { console.log([a.id, b.id].sort().join(' ')); queue.close(); clearTimeout(deadline); });
console.log(queue.join({ id: 1, score: 100 }) === null, queue.join({ id: 2, score: 105 }) === null);
`;

// pairlot/redis reads its Lua scripts from the package as it loads.
const redis = `const { RedisQueue } = require('pairlot/redis');
console.log(typeof RedisQueue);
`;

test('the tarball loads, pairs and runs a Queue on its timer under Bun and Deno',
  { timeout: 300_000, skip: !(process.platform === 'linux' && process.arch === 'x64') && 'linux-x64 only' },
  async (t) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-runtimes-'));
    t.after(() => fs.rmSync(work, { recursive: true, force: true }));
    const tarball = pack(work);
    const app = makeApp(path.join(work, 'app'));
    fs.writeFileSync(path.join(app, 'timed.cjs'), timed);
    fs.writeFileSync(path.join(app, 'redis.cjs'), redis);
    run(process.execPath, [npmCli(), 'install', tarball, '--offline', '--no-audit', '--no-fund'], { cwd: app });

    for (const [name, { pkg, binary, args }] of Object.entries(runtimes)) {
      await t.test(name, () => {
        const prefix = path.join(work, name);
        run(process.execPath, [npmCli(), 'install', '-g', '--prefix', prefix, pkg, '--no-audit', '--no-fund']);
        const runtime = path.join(prefix, binary);
        const flags = typeof args === 'function' ? args(app) : args;
        for (const entry of ['load.cjs', 'load.mjs']) {
          assert.equal(run(runtime, [...flags, entry], { cwd: app }), '1\n', entry);
        }
        assert.equal(run(runtime, [...flags, 'timed.cjs'], { cwd: app }), 'true true\n1 2\n');
        assert.equal(run(runtime, [...flags, 'redis.cjs'], { cwd: app }), 'function\n');
      });
    }
  });
