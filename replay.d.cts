// Declarations of pairlot/replay: replaying a recorded queue's traffic
// against candidate settings (docs/replay.md).

import type { Window } from './index.cjs';

/** A participant as a candidate's window() sees it in a replay: the fields of its recorded join. */
export interface ReplayParticipant {
  readonly id: string;
  /** A number when the score was recorded as one, else its decimal text. */
  readonly score: number | string;
  readonly tags: readonly string[];
  readonly blockedTags: readonly string[];
}

/** One candidate's options for a Queue; what it leaves out comes from the recording's header. */
export interface CandidateOptions {
  window(waitedMs: number, participant: ReplayParticipant): Window;
  mutual?: boolean;
  maxWaitMs?: number;
  /** A positive integer of ms; `null`: no ready check, whatever the recording had. */
  acceptMs?: number | null;
  /** Sweeps at every multiple of it on the replay's clock; left out, at the recording's sweeps. */
  sweepIntervalMs?: number;
}

/** A module's path, or named option sets in their order (the first is the baseline). */
export type Candidates =
  | string
  | Readonly<Record<string, CandidateOptions>>
  | ReadonlyArray<CandidateOptions & { name: string }>;

export interface ReplayOptions {
  candidates: Candidates;
  /** Writes every pairing of every candidate there, as JSON lines `{ candidate, at, ids, waitedMs }`. */
  pairsFile?: string;
  /** Bytes read so far by every pass, of all they will read. */
  onProgress?(done: number, total: number): void;
}

/** Nearest-rank percentiles and the largest value. */
export interface Spread {
  p50: number;
  p90: number;
  p99: number;
  max: number;
}

/** The header's options; `null` stands for Infinity, `acceptMs` 0 for no ready check. */
export interface RecordedOptions {
  mutual: boolean;
  maxWaitMs: number | null;
  acceptMs: number;
  awayMs: number | null;
  sweepIntervalMs: number;
  sweepSliceMs: number;
}

export interface CandidateResult {
  name: string;
  /** `acceptMs` null: no ready check; `sweepIntervalMs` null: at the recording's sweeps. */
  options: { mutual: boolean; maxWaitMs: number; acceptMs: number | null; sweepIntervalMs: number | null };
  joined: number;
  paired: number;
  expired: number;
  left: number;
  waiting: number;
  held: number;
  away: number;
  proposed: number;
  waitMs: Spread;
  gap: Spread;
  /** Pairings outside either one's window at the time. */
  outsideWindow: number;
  /** The most in the queue's care at once. */
  largestQueue: number;
  sweeps: { count: number; totalMs: number; maxMs: number };
  distributions: { waitMs: Float64Array; gap: Float64Array };
  timeline: { t: Float64Array; inCare: Float64Array };
}

export interface ReplayResult {
  recording: { file: string; parts: number; joins: number; durationMs: number; options: RecordedOptions };
  /** How participants paired in the recording are given a patience. */
  patience: string;
  candidates: CandidateResult[];
}

export interface SynthesizeOptions {
  /** The recording to write. */
  file: string;
  /** Joins per second, on average (Poisson arrivals). Default 20. */
  rate?: number;
  /** Seconds of traffic. Default 600. */
  durationS?: number;
  /** Scores are drawn from a normal distribution. Defaults 1500 and 300. */
  scoreMean?: number;
  scoreSd?: number;
  /** The mean of the exponential patience after which one waiting leaves, in seconds. Default 60. */
  patienceS?: number;
  /** A ready check of that many ms; 0, the default: none. */
  acceptMs?: number;
  seed?: number;
}

export function replay(file: string, options: ReplayOptions): Promise<ReplayResult>;
export function renderReport(result: ReplayResult): string;
export function synthesize(options: SynthesizeOptions): Promise<{ joins: number }>;
