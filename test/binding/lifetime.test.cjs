'use strict';

// Pools are freed with their objects, and a process may end with pools alive.
// Both run in child processes, so that the RSS figures are the child's own.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const MIB = 2 ** 20;

function runChild(args, script) {
  const child = spawnSync(process.execPath, [...args, '-e', script], { cwd: root, encoding: 'utf8' });
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr };
}

// Each round fills pools holding about 64 MiB of participants, then drops
// them and collects. Kept pools would add that much per round; freed ones
// are reused by the next round.
const fillAndDrop = `
const { Pairlot } = require('pairlot');
const tag = 't'.repeat(1024);
async function round() {
  let pools = [];
  for (let p = 0; p < 8; p++) {
    const pool = new Pairlot();
    for (let id = 1; id <= 4000; id++) pool.Match(String(id), String(id * 10), '0', '0', [tag + id], []);
    pools.push(pool);
  }
  pools = null;
  for (let i = 0; i < 3; i++) {
    globalThis.gc();
    await new Promise(setImmediate); // finalisers may run after the collection
  }
}
(async () => {
  await round();
  await round();
  const before = process.memoryUsage.rss();
  for (let i = 0; i < 12; i++) await round();
  process.stdout.write(JSON.stringify({ before, after: process.memoryUsage.rss() }));
})();
`;

test('dropped pools are freed', () => {
  const child = runChild(['--expose-gc'], fillAndDrop);
  assert.equal(child.status, 0, child.stderr);
  const { before, after } = JSON.parse(child.stdout);
  // Twelve kept rounds would be some 750 MiB more.
  assert.ok(after - before < 160 * MIB, `RSS grew by ${((after - before) / MIB).toFixed(0)} MiB`);
});

test('a process that ends with pools alive exits cleanly', () => {
  const fill = `
    const { Pairlot } = require('pairlot');
    globalThis.pools = Array.from({ length: 4 }, () => new Pairlot());
    pools.forEach((pool, p) => {
      for (let id = 1; id <= 2000; id++) pool.Match(String(id), String(id + p), '0', '0', ['a', 'b' + id], ['c']);
    });
  `;
  const endings = {
    'returning from the script': '',
    'calling process.exit': 'process.exit(0);',
    // A getter of a tags array runs while Match is on the native stack.
    'from inside a call': `const tags = [];
      Object.defineProperty(tags, 0, { get() { process.exit(0); } });
      pools[0].Match('9999', '1', '0', '0', tags, []);`,
  };
  for (const [how, ending] of Object.entries(endings)) {
    const child = runChild([], fill + ending);
    assert.deepEqual({ status: child.status, signal: child.signal }, { status: 0, signal: null },
      `${how}: ${child.stderr}`);
  }
});

test('a process can hold more small pools than the kernel allows mappings', () => {
  // vm.max_map_count is 65530 by default, so a pool must not cost a mapping.
  const child = runChild([], `
    const { Pairlot } = require('pairlot');
    const pools = [];
    for (let i = 1; i <= 100000; i++) {
      const pool = new Pairlot();
      pool.Match(String(i), '1', '0', '0', ['solo'], []);
      pools.push(pool);
    }
    process.stdout.write(pools[99999].Match('7', '1', '0', '0', [], []).peer);
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, '100000');
});
