'use strict';

// Which candidates a replay runs, in which order (the first is the
// baseline), and with which options: a module's default export of named sets
// keeps its order, named exports come in the order of the module's text
// (not the alphabetical order of its namespace), and what a candidate leaves
// out comes from the recording's header.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { replay } = require('../../lib/replay.cjs');
const { header, tempDir, writeModule, writeRecording } = require('./helpers/fixtures.cjs');

const WINDOW = '{ window: () => ({ range: 10 }) }';

test('candidates come in the order their module gives them', async () => {
  const dir = tempDir();
  const recording = writeRecording(dir, 'traffic.ndjson', [header(), { e: 'join', t: 0, id: 'a', score: 1 }]);
  const modules = [
    ['named exports, in the order of the text', `
export const zeta = ${WINDOW};
export function helper() { return 1; }
export const alpha = ${WINDOW};
const mid = ${WINDOW};
export { mid as beta };
export let omega = ${WINDOW};
`, ['zeta', 'alpha', 'beta', 'omega']],
    ['a default array of named sets', `export default [{ name: 'z', ...${WINDOW} }, { name: 'a', ...${WINDOW} }];
export const ignored = ${WINDOW};
`, ['z', 'a']],
    ['a default object of named sets', `export default { z: ${WINDOW}, a: ${WINDOW}, m: ${WINDOW} };\n`, ['z', 'a', 'm']],
    ['a default option set beside named ones', `export const z = ${WINDOW};\nexport default ${WINDOW};\n`, ['z', 'default']],
  ];
  for (const [name, source, order] of modules) {
    const candidates = writeModule(dir, `${order.join('-')}.mjs`, source);
    const result = await replay(recording, { candidates });
    assert.deepEqual(result.candidates.map((c) => c.name), order, name);
  }
  const fromObject = await replay(recording, { candidates: { z: { window: () => ({ range: 1 }) }, a: { window: () => ({ range: 1 }) } } });
  assert.deepEqual(fromObject.candidates.map((c) => c.name), ['z', 'a']);
  fs.rmSync(dir, { recursive: true });
});

test("a candidate's options are its own, else the recording's", async () => {
  const dir = tempDir();
  const recording = writeRecording(dir, 'traffic.ndjson', [
    header({ mutual: true, maxWaitMs: 30_000, acceptMs: 5000, awayMs: 1000, sweepIntervalMs: 1000 }),
    { e: 'join', t: 0, id: 'a', score: 1 },
  ]);
  const window = () => ({ range: 1 });
  const { candidates } = await replay(recording, {
    candidates: [
      { name: 'recorded', window },
      { name: 'own', window, mutual: false, maxWaitMs: 1000, acceptMs: null, sweepIntervalMs: 250 },
    ],
  });
  assert.deepEqual(candidates.map((c) => c.options), [
    { mutual: true, maxWaitMs: 30_000, acceptMs: 5000, sweepIntervalMs: null },
    { mutual: false, maxWaitMs: 1000, acceptMs: null, sweepIntervalMs: 250 },
  ]);
  fs.rmSync(dir, { recursive: true });
});
