'use strict';

// The command end to end: --synthesize writes a recording of a live queue,
// and a replay of it prints a table, or the figures as JSON, and writes the
// report and the pairings.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, writeModule } = require('./helpers/fixtures.cjs');

const COMMAND = path.join(__dirname, '..', '..', 'scripts', 'replay.cjs');

function run(args) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [COMMAND, ...args], (err, stdout, stderr) => (err ? reject(new Error(stderr)) : resolve(stdout)));
  });
}

test('a synthesized recording, replayed: the table, the JSON figures, the report and the pairings', async () => {
  const dir = tempDir();
  const recording = path.join(dir, 'traffic.ndjson');
  assert.match(await run(['--synthesize', recording, '--rate', '20', '--duration', '120', '--score', '1500:200',
    '--patience', '20', '--accept-ms', '3000', '--seed', '7']), /^wrote .*traffic\.ndjson: \d+ joins\n$/);
  const lines = fs.readFileSync(recording, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(lines[0].options, { mutual: false, maxWaitMs: null, acceptMs: 3000, awayMs: null, sweepIntervalMs: 0, sweepSliceMs: 4 });
  const recordedPairs = lines.filter((line) => line.e === 'pair');
  // The synthesizer's own window, as its baseline.
  const candidates = writeModule(dir, 'candidates.mjs', `
export const synthetic = { window: (w) => ({ range: Math.min(400, 50 + 25 * Math.floor(w / 1000)) }) };
export const strict = { window: () => ({ range: 20 }), maxWaitMs: 10000, sweepIntervalMs: 500 };
`);
  const pairsFile = path.join(dir, 'pairs.ndjson');
  const report = path.join(dir, 'report.html');
  const table = await run([recording, '--candidates', candidates, '--out', report, '--pairs', pairsFile]);
  const [titles, first, second] = table.trim().split('\n');
  assert.match(titles, /^candidate +joined +paired +expired +left /);
  assert.match(first, new RegExp(`^synthetic +${lines.filter((line) => line.e === 'join').length} +${recordedPairs.length * 2} `));
  assert.match(second, /^strict /);
  assert.match(fs.readFileSync(report, 'utf8'), /^<!doctype html>/i);
  const pairs = fs.readFileSync(pairsFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(pairs.filter((p) => p.candidate === 'synthetic').map(({ at, ids, waitedMs }) => ({ at, ids, waitedMs })),
    recordedPairs.map(({ t, ids, waitedMs }) => ({ at: t, ids, waitedMs })));
  assert.ok(pairs.slice(recordedPairs.length).every((p) => p.candidate === 'strict'));

  const { recording: about, patience, candidates: figures } = JSON.parse(await run([recording, '--candidates', candidates, '--json']));
  assert.equal(about.joins, lines.filter((line) => line.e === 'join').length);
  assert.match(patience, /maxWaitMs/);
  assert.deepEqual(figures.map((c) => c.name), ['synthetic', 'strict']);
  const [strict] = figures.slice(1);
  assert.equal(strict.joined, strict.paired + strict.expired + strict.left + strict.waiting + strict.held + strict.away);
  assert.ok(strict.expired > 0 && strict.sweeps.count === 239);
  assert.equal(strict.distributions, undefined);
  assert.ok(strict.waitMs.p50 <= strict.waitMs.p90 && strict.waitMs.p90 <= strict.waitMs.p99 && strict.waitMs.p99 <= strict.waitMs.max);
  fs.rmSync(dir, { recursive: true });
});
