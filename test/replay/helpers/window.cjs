'use strict';

// The window of the live queues of the replay tests, which their candidates
// modules load too: it widens with the wait, a little more for tagged
// participants, and is lopsided for odd scores.
function window(waitedMs, participant) {
  const range = 20 + 10 * Math.floor(waitedMs / 250) + (participant.tags.includes('eu') ? 15 : 0);
  return Number(participant.score) % 2 === 1 ? { range, lowerLimit: -Math.floor(range / 2) } : { range };
}

module.exports = { window };
