'use strict';

// pairlot/replay: replays a recorded queue's traffic (docs/replay.md)
// against candidate settings, each candidate on a worker thread of its own,
// and renders the report of the figures.

const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { checkOptions, readFunction } = require('./validate.cjs');
const { invalidType, describe } = require('./errors.cjs');
const { readRecording } = require('./replay-answers.cjs');
const { candidateSets, readCandidates } = require('./replay-candidates.cjs');
const { writeWhole } = require('./replay-write.cjs');
const { runCandidate } = require('./replay-run.cjs');
const { renderReport } = require('./replay-report.cjs');
const { synthesize } = require('./replay-synthesize.cjs');

const REPLAY_OPTIONS = new Set(['candidates', 'pairsFile', 'onProgress']);
const WORKER = path.join(__dirname, 'replay-worker.cjs');
// A worker's young generation: what it allocates lives for one line, so a
// small one keeps several workers' memory small at little cost in time.
const WORKER_YOUNG_GENERATION_MB = 4;
const PATIENCE = 'A participant who left in the recording leaves at the same moment in every candidate that '
  + 'still has it in its care. One paired or expired in the recording has no recorded patience: it never '
  + "leaves of its own accord, and waits until the candidate's maxWaitMs expires it or the recording ends.";

// One candidate on a worker thread of its own.
function runOnWorker(file, recording, candidatesFile, index, name, pairs, onChunk) {
  const { header, durationMs, lines, tables } = recording;
  const shared = { header, durationMs, lines, tables };
  const worker = new Worker(WORKER, {
    resourceLimits: { maxYoungGenerationSizeMb: WORKER_YOUNG_GENERATION_MB },
    workerData: { file, recording: shared, candidatesFile: path.resolve(candidatesFile), index, pairs },
  });
  const done = new Promise((resolve, reject) => {
    worker.on('message', (message) => {
      if (message.progress !== undefined) onChunk(message.progress);
      else if (message.error !== undefined) reject(new Error(message.error));
      else resolve(message);
    });
    worker.on('error', reject);
    worker.on('exit', (code) => {
      reject(new Error(`the worker of candidate ${JSON.stringify(name)} stopped (exit code ${code})`));
    });
  });
  return { worker, done };
}

// Replays every candidate, on workers when they come from a module's path
// (each loads it), else one after another in this thread.
// progressOf(i): the callback of candidate i's bytes read.
async function runAll(file, recording, candidates, source, pairs, progressOf) {
  if (typeof source !== 'string') {
    const runs = [];
    for (const [i, candidate] of candidates.entries()) {
      runs.push(await runCandidate(file, recording, candidate, { pairs, onChunk: progressOf(i) }));
    }
    return runs;
  }
  const runs = candidates.map((candidate, i) => runOnWorker(file, recording, source, i, candidate.name, pairs,
    progressOf(i)));
  try {
    return await Promise.all(runs.map((run) => run.done));
  } finally {
    await Promise.all(runs.map((run) => run.worker.terminate()));
  }
}

async function replay(file, options) {
  if (typeof file !== 'string' || file === '') {
    throw invalidType(`file must be the path of a recording; got ${describe(file)}`);
  }
  checkOptions(options, REPLAY_OPTIONS, 'replay');
  const { candidates: source, pairsFile } = options;
  const onProgress = readFunction(options.onProgress, 'options.onProgress', () => {});
  if (pairsFile !== undefined && (typeof pairsFile !== 'string' || pairsFile === '')) {
    throw invalidType(`options.pairsFile must be the path of a file; got ${describe(pairsFile)}`);
  }
  const { size } = await fs.promises.stat(file).catch((err) => {
    throw new Error(`cannot read ${file}: ${err.message}`, { cause: err });
  });
  const sets = await candidateSets(source);
  const total = size * (1 + sets.length);
  const progress = new Map();
  const report = (key, bytes) => {
    progress.set(key, bytes);
    let done = 0;
    for (const value of progress.values()) done += value;
    onProgress(done, total);
  };
  const recording = await readRecording(file, (bytes) => report('recording', bytes));
  const candidates = readCandidates(sets, recording.header);
  const runs = await runAll(file, recording, candidates, source, pairsFile !== undefined,
    (i) => (bytes) => report(i, bytes));
  if (pairsFile !== undefined) writeWhole(pairsFile, runs.flatMap((run) => run.pairs));
  return {
    recording: {
      file, parts: recording.parts, joins: recording.joins, durationMs: recording.durationMs,
      options: recording.header.options,
    },
    patience: PATIENCE,
    candidates: runs.map((run) => run.result),
  };
}

module.exports = { replay, renderReport, synthesize };
