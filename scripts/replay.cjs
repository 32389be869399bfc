#!/usr/bin/env node
'use strict';

// pairlot-replay: replays a recording against candidate settings and
// prints their figures, or synthesizes a recording (docs/replay.md).

const { parseArgs } = require('node:util');
const { replay, renderReport, synthesize } = require('../lib/replay.cjs');
const { writeWhole } = require('../lib/replay-write.cjs');

const USAGE = `usage: pairlot-replay RECORDING --candidates FILE [--out REPORT.html] [--json] [--pairs FILE]
       pairlot-replay --synthesize OUT.ndjson [--rate JOINS_PER_S] [--duration S] [--score MEAN:SD]
                      [--patience S] [--accept-ms MS] [--seed N]`;
const PROGRESS_WIDTH = 30;
const COLUMNS = [
  ['candidate', (c) => c.name],
  ['joined', (c) => c.joined],
  ['paired', (c) => c.paired],
  ['expired', (c) => c.expired],
  ['left', (c) => c.left],
  ['in care', (c) => c.waiting + c.held + c.away],
  ['wait p50', (c) => c.waitMs.p50],
  ['wait p90', (c) => c.waitMs.p90],
  ['wait p99', (c) => c.waitMs.p99],
  ['gap p50', (c) => c.gap.p50],
  ['gap p90', (c) => c.gap.p90],
  ['outside window', (c) => c.outsideWindow],
  ['largest', (c) => c.largestQueue],
  ['sweep ms', (c) => c.sweeps.totalMs],
];

function cell(value) {
  return typeof value === 'number' ? String(Math.round(value)) : String(value);
}

function table(result) {
  const rows = [
    COLUMNS.map(([title]) => title),
    ...result.candidates.map((c) => COLUMNS.map(([, get]) => cell(get(c)))),
  ];
  const widths = COLUMNS.map((_, i) => Math.max(...rows.map((row) => row[i].length)));
  return rows.map((row) => row.map((text, i) => (i === 0 ? text.padEnd(widths[i]) : text.padStart(widths[i])))
    .join('  ')).join('\n');
}

// The figures as --json prints them: without the typed arrays.
function figures(result) {
  return {
    recording: result.recording,
    patience: result.patience,
    candidates: result.candidates.map(({ distributions, timeline, ...figure }) => figure),
  };
}

function numberFlag(values, flag) {
  if (values[flag] === undefined) return undefined;
  const value = Number(values[flag]);
  if (values[flag] === '' || !Number.isFinite(value)) {
    throw new Error(`--${flag} must be a number; got "${values[flag]}"`);
  }
  return value;
}

function scoreFlag(text) {
  if (text === undefined) return {};
  const match = /^([^:]+):([^:]+)$/.exec(text);
  const [mean, sd] = match === null ? [NaN, NaN] : [Number(match[1]), Number(match[2])];
  if (!Number.isFinite(mean) || !Number.isFinite(sd)) throw new Error(`--score must be MEAN:SD; got "${text}"`);
  return { scoreMean: mean, scoreSd: sd };
}

function progressBar() {
  if (!process.stderr.isTTY) return undefined;
  let shown = -1;
  return (done, total) => {
    const filled = Math.round((done / total) * PROGRESS_WIDTH);
    if (filled === shown) return;
    shown = filled;
    const bar = `${'#'.repeat(filled)}${' '.repeat(PROGRESS_WIDTH - filled)}`;
    process.stderr.write(`\r[${bar}] ${Math.round((100 * done) / total)}%`);
  };
}

async function main(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    allowPositionals: true,
    options: {
      candidates: { type: 'string' },
      out: { type: 'string' },
      json: { type: 'boolean' },
      pairs: { type: 'string' },
      synthesize: { type: 'string' },
      rate: { type: 'string' },
      duration: { type: 'string' },
      score: { type: 'string' },
      patience: { type: 'string' },
      'accept-ms': { type: 'string' },
      seed: { type: 'string' },
      help: { type: 'boolean' },
    },
  });
  if (values.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (values.synthesize !== undefined) {
    const { joins } = await synthesize({
      file: values.synthesize,
      rate: numberFlag(values, 'rate'),
      durationS: numberFlag(values, 'duration'),
      ...scoreFlag(values.score),
      patienceS: numberFlag(values, 'patience'),
      acceptMs: numberFlag(values, 'accept-ms'),
      seed: numberFlag(values, 'seed'),
    });
    process.stdout.write(`wrote ${values.synthesize}: ${joins} joins\n`);
    return;
  }
  if (positionals.length !== 1 || values.candidates === undefined) {
    throw new Error('one recording and --candidates FILE are needed (--help shows the usage)');
  }
  const onProgress = progressBar();
  const result = await replay(positionals[0], {
    candidates: values.candidates, ...(values.pairs === undefined ? {} : { pairsFile: values.pairs }),
    ...(onProgress === undefined ? {} : { onProgress }),
  }).finally(() => onProgress && process.stderr.write('\r\x1b[K'));
  if (values.out !== undefined) writeWhole(values.out, [renderReport(result)]);
  process.stdout.write(values.json ? `${JSON.stringify(figures(result))}\n` : `${table(result)}\n`);
}

main(process.argv.slice(2)).catch((err) => {
  process.stderr.write(`pairlot-replay: ${err.message}\n`);
  process.exitCode = 1;
});
