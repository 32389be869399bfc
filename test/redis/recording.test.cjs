'use strict';

// A RedisQueue's recording: the owner writes every process's traffic, and an
// owner that takes over appends a header of its own, on the same clock.

const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { PassThrough } = require('node:stream');
const { needsRedis, redisForFile } = require('./helpers/server.cjs');
const { until } = require('./helpers/wait.cjs');
const { newName, openQueues } = require('./helpers/queues.cjs');

const shared = redisForFile(test);
const window = () => ({ range: 10 });

function memoryStream() {
  const stream = new PassThrough();
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  const ended = once(stream, 'end');
  const lines = async () => {
    await ended;
    return Buffer.concat(chunks).toString().split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
  };
  return { stream, lines };
}

test('the owner records the traffic of every process; a new owner appends its own header', needsRedis(), async (t) => {
  const name = newName();
  const recordings = [memoryStream(), memoryStream(), memoryStream()];
  const options = (i) => ({
    window, sweepIntervalMs: 20, acceptMs: 5000, owner: i < 2, record: recordings[i].stream,
  });
  // The standby starts once the first owns the queue, so that the owner is known.
  const [first] = await openQueues(t, shared.redis, 1, options, name);
  await once(first, 'acquired');
  const [standby, front] = await openQueues(t, shared.redis, 2, (i) => options(i + 1), name);
  let takenOver = false;
  standby.on('acquired', () => { takenOver = true; });
  const proposed = once(front, 'propose');
  await first.join({ id: 'a', score: 100 });
  await front.join({ id: 'b', score: 105 });
  await proposed;
  await front.accept('b');
  await first.accept('a');
  await until(async () => (await front.stats()).paired === 2, 'the pairing');
  await front.join({ id: 'c', score: 500 });
  await first.close();
  await until(() => takenOver, 'the takeover');
  await front.leave('c');
  await until(async () => (await front.stats()).left === 1, 'the leave');
  await standby.close();
  await front.close();

  const firstLines = await recordings[0].lines();
  const kinds = (lines) => lines.filter((line) => line.e !== 'sweep').map((line) => [line.e, line.id ?? line.ids]);
  assert.equal(firstLines[0].source, 'RedisQueue');
  assert.deepEqual(firstLines[0].options.acceptMs, 5000);
  assert.deepEqual(kinds(firstLines.slice(1)), [
    ['join', 'a'], ['join', 'b'], ['propose', ['b', 'a']], ['accept', 'b'], ['accept', 'a'], ['pair', ['b', 'a']],
    ['join', 'c'],
  ]);
  const standbyLines = await recordings[1].lines();
  assert.equal(standbyLines[0].e, 'header');
  assert.ok(standbyLines[0].clock > firstLines[0].clock, 'on the clock the owners share');
  assert.deepEqual(kinds(standbyLines.slice(1)), [['join', 'c'], ['leave', 'c']]);
  assert.equal(standbyLines[1].waitedMs > 0, true, 'the carried participant keeps its wait');
  assert.deepEqual(await recordings[2].lines(), [], 'a process that never owns writes nothing');
});
