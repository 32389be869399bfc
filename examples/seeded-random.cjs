'use strict';

// mulberry32: a tiny seeded PRNG, so that every run of an example sees the
// same players. Returns uniform draws in [0, 1) and normal draws. It lives
// here, in the package, so that the examples run where it is installed; the
// tests and the benchmarks take their seeded draws from it too.
function seededRandom(seed) {
  let state = seed;
  function random() {
    state = (state + 0x6d2b79f5) | 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }
  // Box-Muller; 1 - random() avoids log(0).
  function normal(mean, sd) {
    const u = 1 - random();
    return mean + sd * Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * random());
  }
  return { random, normal };
}

module.exports = { seededRandom };
