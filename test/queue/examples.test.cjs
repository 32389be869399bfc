'use strict';

// Each example runs to completion by itself and says what it was meant to.
// The time limit allows for emulation, where the demo runs some 30 times slower.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile, spawn } = require('node:child_process');

const root = path.join(__dirname, '..', '..');

// A pattern that matches a text holding each of the lines, in any order.
const holdsLines = (lines) => new RegExp(lines.map((line) => `(?=[\\s\\S]*^${line.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$)`).join(''), 'm');

const examples = [
  { file: 'ranked-queue.cjs', says: /paired outside own window +[1-9]\d* \([\d.]+%\) +0 \(0\.00%\) *\n/ },
  { file: 'widening-window.cjs', says: /window \+-(?!10\b)\d+[\s\S]*everyone was paired or gave up/ },
  { file: 'pool-per-queue.cjs', says: /4: ranked eu 1540 +paired with 1\n/ },
  { file: 'several-modes.cjs', says: /^casual: bob with ada\nranked: dee with cy\nranked: 0 waiting\ncasual: 0 waiting\n$/ },
  { file: 'no-rematch.cjs', says: /\n6 different pairs, 0 rematches\n$/ },
  { file: 'score-band-workers.cjs', says: /4 bands, near an edge +\d+ +mean wait/ },
  // The second scrape: counters at the totals, not at the sum of both scrapes.
  { file: 'prometheus-metrics.cjs', says: holdsLines(['# TYPE matchmaking_paired_total counter', 'matchmaking_paired_total 8',
    'matchmaking_joined_total 10', 'matchmaking_waiting 2', 'matchmaking_wait_seconds{quantile="0.99"} 1.3',
    'matchmaking_score_gap{quantile="0.9"} 100']) },
];

test('the examples run and exit 0', async (t) => {
  await Promise.all(examples.map(({ file, says }) => t.test(file, () => new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(root, 'examples', file)], { timeout: 240_000 },
      (err, stdout, stderr) => {
        try {
          assert.ifError(err);
          assert.equal(stderr, '');
          assert.match(stdout, says);
          resolve();
        } catch (failure) {
          reject(failure);
        }
      });
  }))));
});

test("docs/patterns.md shows the metrics example's code as it stands", () => {
  const example = fs.readFileSync(path.join(root, 'examples', 'prometheus-metrics.cjs'), 'utf8');
  const shown = example.slice(example.indexOf('const registry'), example.indexOf('async function main'));
  const patterns = fs.readFileSync(path.join(root, 'docs', 'patterns.md'), 'utf8');
  assert.ok(shown.length > 1000 && patterns.includes(shown), 'docs/patterns.md lacks the example from `const registry` on');
});

// Runs the rolling-restart example until it is ready, stops it with SIGTERM,
// and gives back its lines and the time each was read.
function runUntilReady(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(root, 'examples', 'rolling-restart.cjs'), ...args]);
    const lines = [];
    let out = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      for (let end = out.indexOf('\n'); end >= 0; end = out.indexOf('\n')) {
        const line = out.slice(0, end);
        out = out.slice(end + 1);
        lines.push([line, Date.now()]);
        if (line.startsWith('ready:')) child.kill('SIGTERM');
      }
    });
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(lines) : reject(new Error(`exit ${code}: ${stderr}`))));
  });
}

test('the rolling-restart example carries every waiting player over to the next process, with its wait',
  { skip: process.platform === 'win32' && 'a signal ends a process there without a handler running', timeout: 240_000 },
  async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-restart-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'waiting.json');
    const listOf = (lines, after) => {
      const at = lines.findIndex(([line]) => line.startsWith(after));
      const [line, readAt] = lines.slice(at).find(([text]) => text.startsWith('waiting: '));
      return { waits: new Map(JSON.parse(line.slice('waiting: '.length))), readAt };
    };
    const first = await runUntilReady([file, '--players', '50', '--list']);
    const saved = listOf(first, 'ready:');
    assert.equal(saved.waits.size, 50);
    assert.ok(fs.existsSync(file));
    const second = await runUntilReady([file, '--list']);
    assert.match(second[0][0], /^carried over 50 players in [\d.]+ ms, 0 pairs made$/);
    const carried = listOf(second, 'carried over');
    assert.deepEqual([...carried.waits.keys()].sort(), [...saved.waits.keys()].sort());
    for (const [id, waitedMs] of carried.waits) {
      const before = saved.waits.get(id);
      assert.ok(waitedMs >= before && waitedMs <= before + (carried.readAt - saved.readAt) + 50,
        `player ${id} waited ${before} ms before and ${waitedMs} ms after`);
    }
  });
