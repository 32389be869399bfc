'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// The child builds a 256 MiB tag and leaves participant 4 waiting with it.
// It fills the pool to the last participant that the id index and the tag
// dictionary hold before they must grow (three quarters of 2^20 slots; each
// participant has a tag of its own), then waits while the parent caps its
// address space a little above what it already uses. Then any further copy
// of the big tag fails (a newcomer with it); so does the growth of the index
// for any newcomer, and, once a participant has left, the growth of the
// dictionary for a newcomer with two new tags. Participant 4 moving to a new
// score copies no tag and succeeds.
const child = `
const { Pairlot } = require('pairlot');
const pool = new Pairlot();
const FULL = 786432;
pool.Match('1', '100', '0', '0', ['one'], []);
// The buffer stays referenced: collected after the cap is set, it would
// give back the address space that the copies below must not find.
const bytes = Buffer.alloc(256 * 2 ** 20, 'a');
const big = bytes.toString('latin1');
pool.Match('4', '1000', '0', '0', [big], []);
for (let i = 0; i < FULL - 2; i++) {
  pool.Match(String(1000 + i), String(1e7 + i), '-1', '0', ['t' + i], []);
}
process.stdout.write('ready\\n');
process.stdin.once('data', () => {
  bytes[0] = 0;
  const attempt = (call) => {
    try { call(); return 'no error'; } catch (e) { return e.name; }
  };
  const newcomer = attempt(() => pool.Match('2', '100', '0', '0', [big], []));
  const index = attempt(() => pool.Match('7', '5000', '0', '0', [], []));
  const left = pool.Cancel('1000');
  const dictionary = attempt(() => pool.Match('8', '5000', '0', '0', ['x', 'y'], []));
  const mover = attempt(() => pool.Match('4', '2000', '0', '0', [], []));
  const after = [pool.Match('3', '100', '0', '0', [], []).peer,
                 pool.Match('5', '2000', '0', '0', [], []).peer,
                 pool.Match('6', '1000', '0', '0', [], []).peer,
                 pool.Cancel('2'), pool.Cancel('7'), pool.Cancel('8'), pool.Cancel('1001')];
  process.stdout.write(JSON.stringify({ newcomer, index, left, dictionary, mover, after }) + '\\n');
  process.exit(0);
});
`;

// Under AddressSanitizer the cap makes ASan's allocator end the process,
// whatever allocator_may_return_null says, so the sanitize run skips this.
const skip = (process.platform !== 'linux' && 'needs /proc and prlimit')
  || (fs.readFileSync('/proc/self/maps', 'utf8').includes('libclang_rt.asan')
    && 'the address-space cap is fatal under ASan')
  // qemu's user-mode emulation, seen in a kernel CPU of another architecture,
  // spins under the cap (qemu 7.2) instead of failing the allocation.
  || (!['x64', 'ia32'].includes(process.arch) && /^vendor_id\s*:/m.test(fs.readFileSync('/proc/cpuinfo', 'utf8'))
    && 'under qemu user-mode emulation the address-space cap makes the process spin');

test('a failed allocation throws an Error and leaves the process and pool as they were', {
  skip,
}, async () => {
  const proc = spawn(process.execPath, ['-e', child], {
    cwd: path.join(__dirname, '..', '..'),
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  let buffered = '';
  const nextLine = () => new Promise((resolve, reject) => {
    const check = () => {
      if (lines.length > 0) return resolve(lines.shift());
      if (proc.exitCode !== null || proc.signalCode !== null) {
        return reject(new Error(`child ended: ${proc.exitCode ?? proc.signalCode}`));
      }
      setTimeout(check, 10);
    };
    check();
  });
  proc.stdout.on('data', (chunk) => {
    buffered += chunk;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    lines.push(...parts);
  });

  assert.equal(await nextLine(), 'ready');
  const status = fs.readFileSync(`/proc/${proc.pid}/status`, 'utf8');
  const usedKiB = Number(/VmSize:\s+(\d+) kB/.exec(status)[1]);
  // Less than the 16 MiB that the dictionary's next table needs.
  const limit = (usedKiB + 8 * 1024) * 1024;
  execFileSync('prlimit', [`--pid=${proc.pid}`, `--as=${limit}:${limit}`]);
  proc.stdin.write('go\n');

  const result = JSON.parse(await nextLine());
  assert.deepEqual(result, {
    newcomer: 'Error',
    index: 'Error',
    left: true,
    dictionary: 'Error',
    mover: 'no error',
    after: ['1', '4', '0', false, false, false, true],
  });
  await new Promise((resolve) => proc.once('exit', resolve));
  assert.equal(proc.exitCode, 0);
});
