'use strict';

// A lobby process that hands its waiting players to the next one in a
// rolling restart. On SIGTERM it writes queue.waiting() to a file and exits;
// the next process reads the file, joins everyone with the wait they had,
// plus the time between the two processes, and carries on. Players keep
// their place in the sense that matters to them: their wait, and with it
// their window and their expiry.
//
// Run: node examples/rolling-restart.cjs STATE_FILE [--players N] [--list]
//   Without STATE_FILE present, N simulated players join (default 1000);
//   with it, its players are carried over and the file is removed. Prints
//   "ready: ..." once serving, and on SIGTERM "saved ..." before it exits.
//   --list prints every player's id and wait as JSON, once ready and again
//   as it saves.

const fs = require('node:fs');
const { performance } = require('node:perf_hooks');
const { Queue } = require('pairlot');
const { seededRandom } = require('./seeded-random.cjs');

const SCORE_SPAN = 1e9;
const MAX_WAIT_MS = 10 * 60_000;

// What a player is to this lobby: plain data, so that it can be written
// down. A real lobby keeps sockets beside it, by id, and a player's client
// reconnects to the new process under the same id.
const window = (waitedMs) => ({ range: 10 + waitedMs / 100 });

// Writes everyone in the queue's care, with their waits, atomically.
function save(queue, file) {
  const players = queue.waiting().map(({ participant: { id, score, tags }, waitedMs }) => ({ id, score, tags, waitedMs }));
  fs.writeFileSync(`${file}.tmp`, JSON.stringify({ savedAt: Date.now(), players }));
  fs.renameSync(`${file}.tmp`, file);
  return players.length;
}

// Joins everyone the previous process saved, with the time since added to
// each wait; a wait past maxWaitMs expires at the next sweep.
function restore(queue, file) {
  const { savedAt, players } = JSON.parse(fs.readFileSync(file, 'utf8'));
  const downMs = Math.max(0, Date.now() - savedAt);
  for (const { waitedMs, ...player } of players) queue.join(player, { waitedMs: waitedMs + downMs });
  fs.rmSync(file);
  return players.length;
}

function main() {
  const [file, ...flags] = process.argv.slice(2);
  if (file === undefined) {
    console.error('usage: node examples/rolling-restart.cjs STATE_FILE [--players N] [--list]');
    process.exit(2);
  }
  const at = flags.indexOf('--players');
  const count = at >= 0 ? Number(flags[at + 1]) : 1000;
  const list = flags.includes('--list');
  const printList = (queue) => {
    console.log(`waiting: ${JSON.stringify(queue.waiting().map(({ participant, waitedMs }) => [participant.id, waitedMs]))}`);
  };

  const queue = new Queue({ window, sweepIntervalMs: 1000, maxWaitMs: MAX_WAIT_MS });
  let pairs = 0;
  queue.on('pair', () => pairs++);
  const begun = performance.now();
  if (fs.existsSync(file)) {
    const carried = restore(queue, file);
    console.log(`carried over ${carried} players in ${(performance.now() - begun).toFixed(1)} ms, ${pairs} pairs made`);
  } else {
    const { random } = seededRandom(7);
    for (let i = 0; i < count; i++) queue.join({ id: `player-${i}`, score: Math.floor(random() * SCORE_SPAN), tags: ['eu'] });
    console.log(`${count} players joined`);
  }
  if (list) printList(queue);

  // The queue's timer keeps no process alive; a server's sockets would.
  const alive = setInterval(() => {}, 1000);
  process.once('SIGTERM', () => {
    const stopping = performance.now();
    queue.close();
    if (list) printList(queue);
    const saved = save(queue, file);
    console.log(`saved ${saved} players in ${(performance.now() - stopping).toFixed(1)} ms`);
    clearInterval(alive);
  });
  console.log(`ready: ${queue.size} waiting`);
}

main();
