'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// The child builds a 256 MiB tag, then waits while the parent caps its address
// space a little above what it already uses, so that copying the tag fails.
const child = `
const { Pairlot } = require('pairlot');
const pool = new Pairlot();
pool.Match('1', '100', '0', '0', [], []);
const big = Buffer.alloc(256 * 2 ** 20, 'a').toString('latin1');
process.stdout.write('ready\\n');
process.stdin.once('data', () => {
  let outcome = 'no error';
  try { pool.Match('2', '100', '0', '0', [big], []); } catch (e) { outcome = e.name; }
  const peer = pool.Match('3', '100', '0', '0', [], []).peer;
  process.stdout.write(JSON.stringify({ outcome, peer }) + '\\n');
  process.exit(0);
});
`;

test('a failed allocation throws an Error and keeps the process and pool', {
  skip: process.platform !== 'linux' && 'needs /proc and prlimit',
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
  assert.deepEqual(result, { outcome: 'Error', peer: '1' });
  await new Promise((resolve) => proc.once('exit', resolve));
  assert.equal(proc.exitCode, 0);
});
