'use strict';

// Bad input: the function rejects with an Error that names the line, the
// file or the candidate and what is wrong; the command prints that message
// on one line, exits non-zero, and leaves the report it was to write as it was.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { replay } = require('../../lib/replay.cjs');
const { header, tempDir, writeModule } = require('./helpers/fixtures.cjs');

const COMMAND = path.join(__dirname, '..', '..', 'scripts', 'replay.cjs');
const HEADER = JSON.stringify(header());
const JOIN_A = '{"e":"join","t":5,"id":"a","score":100}';
const JOIN_B = '{"e":"join","t":7,"id":"b","score":100}';
const GOOD = 'export const base = { window: () => ({ range: 10 }) };\n';

function run(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [COMMAND, ...args], (err, stdout, stderr) => resolve({ code: err?.code ?? 0, stdout, stderr }));
  });
}

// Each case: the recording's text, the candidates module's source, and the message.
const CASES = [
  ['a line that is not JSON', `${HEADER}\n${JOIN_A}\n{"e":"join","t":6,\n`, GOOD,
    /^line 3 is not JSON: /],
  ['a line with a bad field', `${HEADER}\n{"e":"join","t":5,"id":"a","score":-5}\n`, GOOD,
    /^line 2 is not a line of a recording: its score is negative: -5$/],
  ['a kind of line not known', `${HEADER}\n{"e":"jump","t":5}\n`, GOOD,
    /^line 2 is not a line of a recording: its "e" "jump" is not a kind of line$/],
  ['an empty line', `${HEADER}\n\n${JOIN_A}\n`, GOOD, /^line 2 is empty$/],
  ['a last line cut off', `${HEADER}\n${JOIN_A}\n{"e":"join","t":9,"id":"c","sc`, GOOD,
    /^line 3 is cut off: the file ends in it, without a newline, .*; nothing was replayed$/],
  ['a version not known', `${JSON.stringify(header({}, { version: 2 }))}\n${JOIN_A}\n`, GOOD,
    /^line 1 is not a line of a recording: its version 2 is not one this replay reads \(1\)$/],
  ['a first line that is no header', `${JOIN_A}\n`, GOOD, /^line 1 is not a header but a "join" line$/],
  ['a time that goes back', `${HEADER}\n${JOIN_B}\n${JOIN_A}\n`, GOOD, /^line 3 goes back in time: t 5 after 7$/],
  ['a candidates file that throws', `${HEADER}\n${JOIN_A}\n`, 'throw new Error("boom");\n',
    /^candidates file .*candidates\.mjs failed to load: boom$/],
  ['a candidates file with no option set', `${HEADER}\n${JOIN_A}\n`, 'export const size = 3;\n',
    /^candidates file .*candidates\.mjs exports no option set$/],
  ['an option set the Queue refuses', `${HEADER}\n${JOIN_A}\n`,
    `${GOOD}export const bad = { window: () => ({ range: 1 }), maxWaitMs: -1 };\n`,
    /^candidate "bad": options\.maxWaitMs must be a number of milliseconds, 0 or more; got -1$/],
  ['an option set without a window', `${HEADER}\n${JOIN_A}\n`, 'export const bare = { maxWaitMs: 10 };\n',
    /^candidate "bare": options\.window must be a function; got undefined$/],
  ['an option a candidate cannot set', `${HEADER}\n${JOIN_A}\n`,
    'export const timed = { window: () => ({ range: 1 }), now: () => 0 };\n',
    /^candidate "timed": options\.now is not an option of a candidate \(window, mutual, maxWaitMs, acceptMs, sweepIntervalMs\)$/],
  ['a window() that throws', `${HEADER}\n${JOIN_A}\n${JOIN_B}\n`,
    `${GOOD}export const picky = { window: (w, p) => { if (p.id === 'b') throw new Error('no window for b'); return { range: 0 }; } };\n`,
    /^candidate "picky": window\(\) failed for participant b: no window for b$/],
  ['a window() that gives no window', `${HEADER}\n${JOIN_A}\n`, 'export const nan = { window: () => ({ range: NaN }) };\n',
    /^candidate "nan": window\(\) failed for participant a: window\(\)\.range is not finite: NaN$/],
];

test('bad input: one message from the function and the command, and no report', async (t) => {
  const dir = tempDir();
  for (const [name, recordingText, candidatesSource, message] of CASES) {
    await t.test(name, async () => {
      const caseDir = fs.mkdtempSync(path.join(dir, 'case-'));
      const recording = path.join(caseDir, 'traffic.ndjson');
      fs.writeFileSync(recording, recordingText);
      const candidates = writeModule(caseDir, 'candidates.mjs', candidatesSource);
      const report = path.join(caseDir, 'report.html');
      fs.writeFileSync(report, 'the report before');
      await assert.rejects(replay(recording, { candidates, pairsFile: path.join(caseDir, 'pairs.ndjson') }),
        (err) => err instanceof Error && message.test(err.message));
      const { code, stdout, stderr } = await run([recording, '--candidates', candidates, '--out', report,
        '--pairs', path.join(caseDir, 'pairs.ndjson')]);
      assert.notEqual(code, 0);
      assert.equal(stdout, '');
      const lines = stderr.split('\n');
      assert.equal(lines.length, 2, stderr);
      assert.match(lines[0].replace(/^pairlot-replay: /, ''), message);
      assert.ok(lines[0].startsWith('pairlot-replay: '));
      assert.equal(fs.readFileSync(report, 'utf8'), 'the report before');
      assert.deepEqual(fs.readdirSync(caseDir).sort(), ['candidates.mjs', 'report.html', 'traffic.ndjson']);
    });
  }
  await t.test('a missing recording', async () => {
    await assert.rejects(replay(path.join(dir, 'none.ndjson'), { candidates: {} }), /^Error: cannot read .*none\.ndjson: ENOENT/);
  });
  fs.rmSync(dir, { recursive: true });
});

test('a last line without a newline that reads is replayed', async () => {
  const dir = tempDir();
  const recording = path.join(dir, 'traffic.ndjson');
  fs.writeFileSync(recording, `${HEADER}\n${JOIN_A}\n${JOIN_B}`);
  const { candidates: [base] } = await replay(recording, { candidates: { base: { window: () => ({ range: 10 }) } } });
  assert.equal(base.paired, 2);
  fs.rmSync(dir, { recursive: true });
});

test('bad options of --synthesize: one message, and no recording', async () => {
  const dir = tempDir();
  const out = path.join(dir, 'traffic.ndjson');
  for (const [args, message] of [
    [['--rate', '0'], /^pairlot-replay: options\.rate must be a positive, finite number; got 0\n$/],
    [['--score', '1500'], /^pairlot-replay: --score must be MEAN:SD; got "1500"\n$/],
    [['--accept-ms', '1.5'], /^pairlot-replay: options\.acceptMs must be an integer of milliseconds, 0 \(no ready check\) or more; got 1\.5\n$/],
    [['--duration', 'long'], /^pairlot-replay: --duration must be a number; got "long"\n$/],
  ]) {
    const { code, stderr } = await run(['--synthesize', out, ...args]);
    assert.notEqual(code, 0);
    assert.match(stderr, message);
    assert.deepEqual(fs.readdirSync(dir), []);
  }
  fs.rmSync(dir, { recursive: true });
});
