'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// The child builds a 256 MiB tag and leaves participant 4 waiting with it,
// then waits while the parent caps its address space a little above what it
// already uses, so that any further copy of the tag fails: for a newcomer (2)
// and for participant 4 moving to a new score.
const child = `
const { Pairlot } = require('pairlot');
const pool = new Pairlot();
pool.Match('1', '100', '0', '0', [], []);
// The buffer stays referenced: collected after the cap is set, it would
// give back the address space that the copies below must not find.
const bytes = Buffer.alloc(256 * 2 ** 20, 'a');
const big = bytes.toString('latin1');
pool.Match('4', '1000', '0', '0', [big], []);
process.stdout.write('ready\\n');
process.stdin.once('data', () => {
  bytes[0] = 0;
  const attempt = (call) => {
    try { call(); return 'no error'; } catch (e) { return e.name; }
  };
  const newcomer = attempt(() => pool.Match('2', '100', '0', '0', [big], []));
  const mover = attempt(() => pool.Match('4', '2000', '0', '0', [], []));
  const peers = [pool.Match('3', '100', '0', '0', [], []).peer,
                 pool.Match('5', '2000', '0', '0', [], []).peer,
                 pool.Match('6', '1000', '0', '0', [], []).peer];
  process.stdout.write(JSON.stringify({ newcomer, mover, peers }) + '\\n');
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
  const limit = (usedKiB + 64 * 1024) * 1024;
  execFileSync('prlimit', [`--pid=${proc.pid}`, `--as=${limit}:${limit}`]);
  proc.stdin.write('go\n');

  const result = JSON.parse(await nextLine());
  assert.deepEqual(result, { newcomer: 'Error', mover: 'Error', peers: ['1', '0', '4'] });
  await new Promise((resolve) => proc.once('exit', resolve));
  assert.equal(proc.exitCode, 0);
});
