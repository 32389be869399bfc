'use strict';

// The replay's speed and memory (`npm run bench:replay`): a synthesized
// recording of about 10^6 joins replayed against one candidate and against
// four, each run in a process of its own so that its maximum RSS is its
// own. Every run is timed from the call of replay() to its result, the
// first pass and the workers' start included.
//
//   node bench/replay.js [--joins 1e6] [--runs 3] [--accept-ms 10000]

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { performance } = require('node:perf_hooks');

const JOINS_PER_S = 1000;
const PATIENCE_S = 30;
const SEED = 1;
const CANDIDATES = `
export default [
  { name: 'recorded', window: (w) => ({ range: Math.min(400, 50 + 25 * Math.floor(w / 1000)) }) },
  { name: 'narrow', window: (w) => ({ range: Math.min(200, 20 + 10 * Math.floor(w / 1000)) }) },
  { name: 'wide', window: (w) => ({ range: 100 + w / 20 }), maxWaitMs: 60000 },
  { name: 'ticks', window: (w) => ({ range: 50 + w / 40 }), sweepIntervalMs: 500 },
];
`;

// One replay, in this process: prints its wall time and the process's max RSS.
async function child(recording, candidates) {
  const { replay } = require('../lib/replay.cjs');
  const started = performance.now();
  const result = await replay(recording, { candidates });
  const wallMs = performance.now() - started;
  process.stdout.write(`${JSON.stringify({
    wallMs, maxRssMb: process.resourceUsage().maxRSS / 1024, paired: result.candidates.map((c) => c.paired),
  })}\n`);
}

function load() {
  return os.loadavg().map((l) => l.toFixed(2)).join(' ');
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const { values } = parseArgs({
    options: {
      joins: { type: 'string', default: '1e6' },
      runs: { type: 'string', default: '3' },
      'accept-ms': { type: 'string', default: '0' },
      child: { type: 'string' },
      candidates: { type: 'string' },
    },
  });
  if (values.child !== undefined) {
    await child(values.child, values.candidates);
    return;
  }
  const { synthesize } = require('../lib/replay.cjs');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-bench-replay-'));
  const recording = path.join(dir, 'traffic.ndjson');
  const acceptMs = Number(values['accept-ms']);
  const durationS = Number(values.joins) / JOINS_PER_S;
  const { joins } = await synthesize({
    file: recording, rate: JOINS_PER_S, durationS, patienceS: PATIENCE_S, acceptMs, seed: SEED,
  });
  const lines = fs.readFileSync(recording, 'latin1').split('\n').length - 1;
  const four = path.join(dir, 'four.mjs');
  fs.writeFileSync(four, CANDIDATES);
  const one = path.join(dir, 'one.mjs');
  fs.writeFileSync(one, `import four from ${JSON.stringify(four)};\nexport default four.slice(0, 1);\n`);
  console.log(`recording: ${joins} joins, ${lines} lines, ${(fs.statSync(recording).size / 2 ** 20).toFixed(0)} MiB, `
    + `acceptMs ${acceptMs}; load average ${load()}, ${os.cpus().length} CPUs`);
  for (const [count, candidates] of [[1, one], [4, four]]) {
    const runs = [];
    for (let run = 0; run < Number(values.runs); run++) {
      const out = execFileSync(process.execPath, [__filename, '--child', recording, '--candidates', candidates],
        { encoding: 'utf8' });
      runs.push(JSON.parse(out));
    }
    console.log(`${count} candidate${count > 1 ? 's' : ''}: wall ${median(runs.map((r) => r.wallMs)).toFixed(0)} ms `
      + `(runs ${runs.map((r) => r.wallMs.toFixed(0)).join(', ')}), `
      + `max RSS ${Math.max(...runs.map((r) => r.maxRssMb)).toFixed(0)} MB`);
  }
  console.log(`load average after: ${load()}`);
  fs.rmSync(dir, { recursive: true });
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
