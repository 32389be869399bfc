'use strict';

// Waits until a condition holds, looking every few milliseconds; fails with
// what the condition was waiting for if it does not hold within a long time
// (a bound for a hung test, not a measure of speed).
const LONG_MS = 30000;
const LOOK_EVERY_MS = 2;

async function until(condition, what, timeoutMs = LONG_MS) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting: ${typeof what === 'function' ? what() : what}`);
    await new Promise((resolve) => { setTimeout(resolve, LOOK_EVERY_MS); });
  }
}

// A plain pause, for what must not happen within a while.
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

module.exports = { until, sleep };
