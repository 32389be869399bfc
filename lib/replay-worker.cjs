'use strict';

// A worker thread that replays one candidate: it loads the candidates module
// itself (functions do not cross threads), streams the recording, and posts
// its figures back, the typed arrays transferred.

const { parentPort, workerData } = require('node:worker_threads');
const { loadCandidates } = require('./replay-candidates.cjs');
const { runCandidate } = require('./replay-run.cjs');

async function main() {
  const { file, recording, candidatesFile, index, pairs } = workerData;
  const candidates = await loadCandidates(candidatesFile, recording.header);
  const { result, pairs: pairLines } = await runCandidate(file, recording, candidates[index], {
    pairs,
    onChunk: (bytes) => parentPort.postMessage({ progress: bytes }),
  });
  const { distributions, timeline } = result;
  parentPort.postMessage({ result, pairs: pairLines },
    [distributions.waitMs.buffer, distributions.gap.buffer, timeline.t.buffer, timeline.inCare.buffer]);
}

main().catch((err) => parentPort.postMessage({ error: err instanceof Error ? err.message : String(err) }));
