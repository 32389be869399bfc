// A CommonJS consumer of pairlot/replay.
import {
  replay, renderReport, synthesize, type CandidateOptions, type CandidateResult, type ReplayResult,
} from 'pairlot/replay';

const wide: CandidateOptions = {
  window: (waitedMs, participant) => ({ range: 50 + waitedMs / 100 + participant.tags.length }),
  maxWaitMs: 60_000,
  acceptMs: null,
};

async function main(): Promise<number> {
  await synthesize({ file: 'traffic.ndjson', rate: 20, durationS: 600, scoreMean: 1500, scoreSd: 300, patienceS: 60 });
  const fromModule: ReplayResult = await replay('traffic.ndjson', { candidates: './candidates.mjs' });
  const fromObject = await replay('traffic.ndjson', {
    candidates: { wide, narrow: { window: () => ({ range: 10 }), sweepIntervalMs: 500 } },
    pairsFile: 'pairs.ndjson',
    onProgress: (done, total) => done / total,
  });
  const listed = await replay('traffic.ndjson', { candidates: [{ name: 'wide', ...wide }] });
  const [baseline]: CandidateResult[] = fromObject.candidates;
  const html: string = renderReport(listed);
  const waits: Float64Array = baseline.distributions.waitMs;
  return fromModule.recording.joins + baseline.waitMs.p90 + baseline.sweeps.maxMs + html.length + waits.length
    + (baseline.options.acceptMs ?? 0) + fromObject.patience.length;
}

main();
