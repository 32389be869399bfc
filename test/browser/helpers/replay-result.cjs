'use strict';

// Plausible replay results for the report's tests: each candidate's waits
// and gaps drawn from seeded distributions, its percentiles taken from them
// by nearest rank, and a time line of how many were in care.

const { seededRandom } = require('../../../examples/seeded-random.cjs');

function nearestRank(sorted, p) {
  return sorted.length === 0 ? 0 : sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
}

function percentiles(sorted) {
  return {
    p50: nearestRank(sorted, 0.5), p90: nearestRank(sorted, 0.9), p99: nearestRank(sorted, 0.99),
    max: sorted.length ? sorted[sorted.length - 1] : 0,
  };
}

// One candidate: `pairings` pairings (two waits each) whose waits centre on
// waitMs and gaps on gap, and `samples` points of the time line over
// durationMs.
function candidate(random, { name, pairings, waitMs, gap, samples, durationMs, joined = pairings * 2 + 40 }) {
  const waits = Float64Array.from({ length: pairings * 2 }, () => Math.round(waitMs * Math.exp(random.normal(0, 0.8))))
    .sort();
  const gaps = Float64Array.from({ length: pairings }, () => Math.round(Math.abs(random.normal(0, gap)))).sort();
  const t = Float64Array.from({ length: samples }, (_, i) => (samples > 1 ? (i * durationMs) / (samples - 1) : 0));
  let level = 20;
  const inCare = t.map(() => {
    level = Math.max(0, level + Math.round(random.normal(0, 3)));
    return level;
  });
  const paired = pairings * 2;
  const expired = Math.floor((joined - paired) / 2);
  return {
    name,
    options: { mutual: false, maxWaitMs: 60_000, acceptMs: null, sweepIntervalMs: 1000 },
    joined, paired, expired, left: joined - paired - expired - 3, waiting: 2, held: 1, away: 0, proposed: paired,
    waitMs: percentiles(waits),
    gap: percentiles(gaps),
    outsideWindow: 0,
    largestQueue: inCare.reduce((a, b) => Math.max(a, b), 0),
    sweeps: { count: Math.ceil(durationMs / 1000), totalMs: durationMs / 900, maxMs: 1.75 },
    distributions: { waitMs: waits, gap: gaps },
    timeline: { t, inCare },
  };
}

function replayResult({ seed = 1, file = 'traffic.ndjson', durationMs = 600_000, patience = 'each waited as long as in the recording', candidates }) {
  const random = seededRandom(seed);
  return {
    recording: {
      file, parts: 1, joins: 5000, durationMs,
      options: { mutual: false, maxWaitMs: 60_000, acceptMs: 10_000, awayMs: null, sweepIntervalMs: 1000, sweepSliceMs: 2 },
    },
    patience,
    candidates: candidates.map((c) => candidate(random, { durationMs, ...c })),
  };
}

module.exports = { replayResult };
