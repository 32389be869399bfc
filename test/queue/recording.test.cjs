'use strict';

// The option `record`: the lines a queue writes, ids hashed, a stream that
// does not drain or fails, and close(). That a replay of a recording gives
// back the same pairings is tested with the replay.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { PassThrough, Writable } = require('node:stream');
const { Queue } = require('pairlot');
const { RECORD_BUFFER_BYTES } = require('../../lib/recorder.cjs');

// A queue on a fake clock that only manual sweeps drive, recording into
// memory; lines() resolves to the recording's lines once close() has ended it.
function recordedQueue(options, record = (stream) => stream) {
  const clock = { now: 1000 };
  const stream = new PassThrough();
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  const queue = new Queue({
    window: () => ({ range: 10 }), sweepIntervalMs: 0, now: () => clock.now, record: record(stream), ...options,
  });
  const lines = async () => {
    queue.close();
    await once(stream, 'end');
    return Buffer.concat(chunks).toString().split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
  };
  return { queue, clock, lines };
}

test('a recording holds the header, every call that took effect and every outcome, in order, on the queue clock', async () => {
  const { queue, clock, lines } = recordedQueue({ acceptMs: 100, maxWaitMs: 500, mutual: true });
  queue.join({ id: 'a', score: 1500, tags: ['eu'], blockedTags: ['bot'] });
  clock.now = 1030;
  queue.join({ id: 'b', score: '1504' }, { waitedMs: 7 });
  assert.equal(queue.accept('a'), true);
  assert.equal(queue.accept('a'), false);  // took no effect: not written
  clock.now = 1040;
  queue.decline('b');
  queue.join({ id: 7n, score: 3000 }, { away: true });
  queue.join({ id: 7, score: 3001 }, { move: true, away: true });
  queue.resume(7);
  queue.pause(7);
  assert.equal(queue.leave('nobody'), false);
  queue.leave('a');
  assert.throws(() => queue.join({ id: 7, score: 1 }));  // already waiting: not written
  clock.now = 1600;
  queue.sweep();
  assert.deepEqual(await lines(), [
    {
      e: 'header', t: 0, version: 1, clock: 1000, source: 'Queue', ids: 'plain',
      options: { mutual: true, maxWaitMs: 500, acceptMs: 100, awayMs: null, sweepIntervalMs: 0, sweepSliceMs: 4 },
    },
    { e: 'join', t: 0, id: 'a', score: 1500, tags: ['eu'], blockedTags: ['bot'] },
    { e: 'join', t: 30, id: 'b', score: '1504', waitedMs: 7 },
    { e: 'propose', t: 30, ids: ['b', 'a'], waitedMs: [7, 30], gap: 4 },
    { e: 'accept', t: 30, id: 'a' },
    { e: 'decline', t: 40, id: 'b' },
    { e: 'requeue', t: 40, id: 'a', reason: 'declined' },
    { e: 'join', t: 40, id: '7', score: 3000, away: true },
    { e: 'expire', t: 40, id: '7', reason: 'moved' },
    { e: 'join', t: 40, id: '7', score: 3001, away: true, move: true },
    { e: 'resume', t: 40, id: '7' },
    { e: 'pause', t: 40, id: '7' },
    { e: 'leave', t: 40, id: 'a' },
    { e: 'sweep', t: 600 },
    { e: 'expire', t: 600, id: '7', reason: 'wait' },
  ]);
});

test('a ready check recorded: a pair when both accept, the expiry of who did not and the requeue of who did', async () => {
  const { queue, clock, lines } = recordedQueue({ acceptMs: 100 });
  for (const [id, score] of [['a', 1], ['b', 2], ['c', 50], ['d', 51]]) queue.join({ id, score });
  queue.accept('a');
  clock.now = 1010;
  queue.accept('b');
  queue.accept('c');
  clock.now = 1200;
  queue.sweep();
  const events = (await lines()).slice(1).filter((line) => !['join', 'accept'].includes(line.e));
  assert.deepEqual(events, [
    { e: 'propose', t: 0, ids: ['b', 'a'], waitedMs: [0, 0], gap: 1 },
    { e: 'propose', t: 0, ids: ['d', 'c'], waitedMs: [0, 0], gap: 1 },
    { e: 'pair', t: 10, ids: ['b', 'a'], waitedMs: [0, 0], gap: 1 },
    { e: 'sweep', t: 200 },
    { e: 'expire', t: 200, id: 'd', reason: 'accept' },
    { e: 'requeue', t: 200, id: 'c', reason: 'timeout' },
  ]);
});

test('ids, scores and tags of any text come back as they were, each after one of another length', async () => {
  const texts = ['é', 'naïve"quoted"', 'back\\slash', 'line\nbreak', '😀 two units', 'x'.repeat(200), ''];
  const { queue, lines } = recordedQueue({ acceptMs: 100 });
  texts.forEach((text, i) => {
    queue.join({ id: `${text}#${i}`, score: `${1000 * i}`, tags: [text, `${text}!`], blockedTags: [`no ${text}`] });
  });
  const joins = (await lines()).filter((line) => line.e === 'join');
  assert.deepEqual(joins.map(({ id, score, tags, blockedTags }) => ({ id, score, tags, blockedTags })),
    texts.map((text, i) => ({ id: `${text}#${i}`, score: `${1000 * i}`, tags: [text, `${text}!`], blockedTags: [`no ${text}`] })));
});

test('with hashIds every id is written as its keyed hash, the same for the same id and salt', async () => {
  const hashed = (stream) => ({ stream, hashIds: { salt: 'pepper' } });
  const { queue, lines } = recordedQueue({}, hashed);
  queue.join({ id: 'alice', score: 1 });
  queue.join({ id: 'bob', score: 2 });
  queue.join({ id: 'alice', score: 100 });
  const [header, ...rest] = await lines();
  assert.equal(header.ids, 'hashed');
  const [alice, bob, pair, again] = rest;
  assert.match(alice.id, /^[0-9a-f]{32}$/);
  assert.deepEqual(pair.ids, [bob.id, alice.id]);
  assert.equal(again.id, alice.id);
  assert.notEqual(alice.id, bob.id);
  const other = recordedQueue({}, (stream) => ({ stream, hashIds: { salt: 'salt' } }));
  other.queue.join({ id: 'alice', score: 1 });
  assert.notEqual((await other.lines())[1].id, alice.id);
});

test('record options are checked at construction', () => {
  const stream = new PassThrough();
  const cases = [
    [42, TypeError, 'options.record must be a writable stream or { stream, hashIds }; got 42'],
    [{ stream: {} }, TypeError, 'options.record.stream must be a writable stream; got an object'],
    [{ stream, hashIds: 'x' }, TypeError, 'options.record.hashIds must be { salt }; got "x"'],
    [{ stream, hashIds: { salt: '' } }, TypeError, 'options.record.hashIds.salt must be a string that is not empty; got ""'],
    [{ stream, hashIds: { salt: 's', key: 1 } }, TypeError, 'options.key is not an option of record.hashIds'],
    [{ stream, salt: 's' }, TypeError, 'options.salt is not an option of record'],
  ];
  for (const [record, type, message] of cases) {
    assert.throws(() => new Queue({ window: () => ({ range: 1 }), record }), { name: type.name, message }, message);
  }
});

test('a stream that does not drain drops lines past the buffer and counts them; the queue goes on', async () => {
  let writes = 0;
  const stuck = new Writable({ highWaterMark: 1024, write(chunk, encoding, callback) { writes++; } }); // never calls back
  const queue = new Queue({ window: () => ({ range: 0 }), sweepIntervalMs: 0, record: stuck });
  // Joins at distinct scores, each a line of 45 bytes or so.
  const joins = Math.ceil((2 * RECORD_BUFFER_BYTES) / 45);
  for (let i = 0; i < joins; i++) queue.join({ id: `p${i}`, score: 2 * i });
  assert.notEqual(queue.join({ id: 'late', score: 0 }), null);
  // close() ends the stream once the recorder's worker has built every line.
  queue.close();
  for (let looks = 0; !stuck.writableEnded && looks < 6000; looks++) {
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
  assert.equal(stuck.writableEnded, true);
  const { recordDropped, waiting } = queue.stats();
  assert.equal(waiting, joins - 1);
  assert.ok(recordDropped > joins / 3 && recordDropped < joins, `dropped ${recordDropped} of ${joins}`);
  assert.equal(writes, 1);
});

test('a stream that fails stops the recording without throwing into the calls', async () => {
  const failing = new Writable({ write(chunk, encoding, callback) { callback(new Error('disk full')); } });
  const queue = new Queue({ window: () => ({ range: 5 }), sweepIntervalMs: 0, record: failing });
  queue.join({ id: 1, score: 1 });
  await once(failing, 'error');
  assert.notEqual(queue.join({ id: 2, score: 2 }), null);
  queue.join({ id: 3, score: 100 });
  assert.equal(queue.stats().recordDropped, 3); // the join and the pair after the failure, and the last join
  queue.close();
});

test('close() writes what is buffered and ends a file stream', async () => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pairlot-record-')), 'traffic.ndjson');
  const stream = fs.createWriteStream(file);
  const queue = new Queue({ window: () => ({ range: 5 }), sweepIntervalMs: 0, record: stream });
  for (let i = 0; i < 5000; i++) queue.join({ id: i, score: 10 * i });
  queue.close();
  await once(stream, 'finish');
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  assert.equal(lines.length, 5002);
  assert.deepEqual(JSON.parse(lines[5000]), { e: 'join', t: JSON.parse(lines[5000]).t, id: '4999', score: 49990 });
  assert.equal(lines[5001], '');
  assert.throws(() => queue.join({ id: 'x', score: 1 }), { code: 'ERR_QUEUE_CLOSED' });
});
