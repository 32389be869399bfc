'use strict';

// examples/http-queue.cjs against clients that misbehave: requests it cannot
// read or that come too late, connections that pipeline without reading or
// close under a queued poll, and addresses that try to take every slot.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createHook } = require('node:async_hooks');
const { startQueue } = require('../../examples/http-queue.cjs');
const {
  JSON_BODY, sleep, joinOf, call, request, until, metric, startService, connect,
} = require('./helpers/http.cjs');

const QUIET = { widenEveryMs: 60_000, longPollMs: 60_000, graceMs: 60_000 };
const answers = (text) => (text.match(/^HTTP\/1\.1 \d+ /gm) ?? []).length;
const joinRequest = (join) => {
  const text = JSON.stringify(join);
  return 'POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\n' +
    `Content-Length: ${text.length}\r\n\r\n${text}`;
};

test('a request target that is not a URL gets 400', async (t) => {
  const queue = await startService(t, QUIET);
  for (const target of ['//[', 'http://[', '//a:99999']) {
    const { socket, closed } = await connect(queue);
    socket.write(`GET ${target} HTTP/1.1\r\nHost: queue\r\nConnection: close\r\n\r\n`);
    const answer = await closed;
    assert.match(answer, /^HTTP\/1.1 400 /, target);
    assert.match(answer, /\r\n\r\n\{"error":"request target is not a valid URL"\}$/, target);
  }
});

test('a request sent after an answer that closes its connection is not carried out', async (t) => {
  const queue = await startService(t, { ...QUIET, headersTimeoutMs: 200, requestTimeoutMs: 400, maxBodyBytes: 100 });
  const cases = [
    // Told 408 half way through its headers, the client sends the rest.
    ['after a 408', 'POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\n',
      /^HTTP\/1.1 408 /, `Content-Length: ${JSON.stringify(joinOf('1')).length}\r\n\r\n${JSON.stringify(joinOf('1'))}`],
    // Told 408 half way through its body, the client sends the rest.
    ['a body finished after its 408', 'POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\n' +
      `Content-Length: ${JSON.stringify(joinOf('3')).length}\r\n\r\n{`, /^HTTP\/1.1 408 /, JSON.stringify(joinOf('3')).slice(1)],
    // Told 413 before its body is read, the client sends the body and a join.
    ['pipelined behind a 413', 'POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\n' +
      'Content-Length: 200\r\n\r\n', /^HTTP\/1.1 413 /, `${' '.repeat(200)}${joinRequest(joinOf('2'))}`],
  ];
  for (const [name, start, told, rest] of cases) {
    const { socket, closed, received } = await connect(queue, { allowHalfOpen: true });
    socket.write(start);
    await until(() => told.test(received()), `${name}: the client is told`);
    // Ending its side too: once the connection closes, the service has read it all.
    socket.end(rest);
    const answer = await closed;
    assert.equal(answers(answer), 1, `${name}: ${answer}`);
  }
  assert.equal(queue.waiting, 0);
  for (const id of ['1', '2', '3']) assert.equal((await call(queue, 'GET', `/participants/${id}`)).status, 404);
});

test('a connection closed under a queued poll ends that poll too, and its grace runs', async (t) => {
  const queue = await startService(t, { ...QUIET, graceMs: 300 });
  for (const id of ['1', '2']) assert.equal((await call(queue, 'POST', '/participants', { ...joinOf(id), score: `${id}000` })).status, 202);
  const { socket } = await connect(queue);
  // The poll of 1 waits behind that of 2 on one connection.
  socket.write('GET /participants/2 HTTP/1.1\r\nHost: queue\r\n\r\nGET /participants/1 HTTP/1.1\r\nHost: queue\r\n\r\n');
  await until(() => queue.openPolls === 2, 'both polls are held');
  socket.destroy();
  await until(() => queue.openPolls === 0, 'both polls are let go');
  await until(async () => (await metric(queue, 'matchmaking_away')) === 2, 'both participants are paused');
  assert.deepEqual(await call(queue, 'POST', '/participants', { ...joinOf('3'), score: '1000' }),
    { status: 202, body: { id: '3', status: 'waiting' } });
});

test('a connection that pipelines past maxUnanswered requests without reading the answers is cut', {
  skip: process.versions.bun && "Bun's node:http server answers each pipelined request before it hands over the next",
}, async (t) => {
  const queue = await startService(t, { ...QUIET, maxUnanswered: 16 });
  const metrics = 'GET /metrics HTTP/1.1\r\nHost: queue\r\n\r\n';
  const last = 'GET /metrics HTTP/1.1\r\nHost: queue\r\nConnection: close\r\n\r\n';
  // Sixteen at once are all answered.
  const within = await connect(queue);
  within.socket.write(metrics.repeat(15) + last);
  assert.equal(answers(await within.closed), 16);
  // Seventeen at once, or a flood that reads nothing, are not.
  const beyond = await connect(queue);
  beyond.socket.write(metrics.repeat(16) + last);
  assert.ok(answers(await beyond.closed) < 17);
  const flood = await connect(queue);
  flood.socket.pause();
  flood.socket.write(metrics.repeat(2000));
  await sleep(100);
  flood.socket.resume();
  assert.ok(answers(await flood.closed) < 17);
  // One request at a time, each once the last is answered, however many.
  const steady = await connect(queue);
  for (let n = 1; n <= 40; n++) {
    steady.socket.write(metrics);
    await until(() => answers(steady.received()) === n || steady.socket.destroyed, `answer ${n}`);
  }
  assert.equal(answers(steady.received()), 40);
  steady.socket.destroy();
  // The service still answers others.
  assert.equal((await request(`${queue.url}/metrics`)).status, 200);
});

test('startQueue takes any headers timeout, and its requests still time out', async (t) => {
  const cases = [
    [{ headersTimeoutMs: 201 }],
    // Beyond the request timeout: the request timeout bounds the headers.
    [{ headersTimeoutMs: 60_000, requestTimeoutMs: 300 }],
    // No headers timeout of its own.
    [{ headersTimeoutMs: 0, requestTimeoutMs: 300 }],
  ];
  for (const [options] of cases) {
    const queue = await startService(t, { ...QUIET, ...options });
    const { socket, closed } = await connect(queue);
    socket.write('GET /metrics HTTP/1.1\r\nHost: queue\r\n');
    assert.match(await closed, /^HTTP\/1.1 408 /, JSON.stringify(options));
  }
});

test('with no headers timeout, the server does not look for timed-out requests every millisecond', {
  skip: process.versions.bun && "Bun's async_hooks do not report timers",
}, async (t) => {
  const timers = new Set();
  let fired = 0;
  const hook = createHook({
    init(id, type) {
      if (type === 'Timeout') timers.add(id);
    },
    before(id) {
      if (timers.has(id)) fired++;
    },
  }).enable();
  t.after(() => hook.disable());
  await startService(t, { ...QUIET, headersTimeoutMs: 0 });
  const start = fired;
  await sleep(500);
  // Every 1 ms would be hundreds; a slow machine fires fewer, never more.
  assert.ok(fired - start < 50, `${fired - start} timers fired in 500 ms idle`);
});

test('a join whose body is not declared JSON gets 415', async (t) => {
  const queue = await startService(t, QUIET);
  const cases = [
    ['text/plain', 415], ['text/plain;charset=UTF-8', 415], ['application/x-www-form-urlencoded', 415],
    ['multipart/form-data; boundary=x', 415], ['application/jsonp', 415], [undefined, 415],
    ['application/json; charset=utf-8', 202], ['Application/JSON', 202],
  ];
  for (const [i, [type, status]] of cases.entries()) {
    const headers = type === undefined ? {} : { 'content-type': type };
    const body = JSON.stringify({ ...joinOf(String(i + 1)), score: `${i + 1}0` });
    const res = await request(`${queue.url}/participants`, { method: 'POST', headers, body });
    assert.equal(res.status, status, type);
    if (status === 415) {
      assert.deepEqual(JSON.parse(res.text), { error: 'content-type must be application/json' });
      assert.equal(res.headers['accept-post'], 'application/json');
    }
  }
  assert.equal(queue.waiting, 2);
});

test('connections beyond maxConnectionsPerClient from one address are closed at once', {
  skip: process.versions.bun && "Bun's node:http server goes on serving a connection destroyed as it is accepted",
}, async (t) => {
  const queue = await startService(t, { ...QUIET, maxConnectionsPerClient: 2 });
  const open = [await connect(queue), await connect(queue)];
  const third = await connect(queue);
  third.socket.write('GET /metrics HTTP/1.1\r\nHost: queue\r\nConnection: close\r\n\r\n');
  assert.equal(await third.closed, '');
  assert.equal((await request(`${queue.url}/metrics`, { localAddress: '127.0.0.2' })).status, 200);
  open[0].socket.destroy();
  await open[0].closed;
  // Once one closes, the address may connect again.
  for (;;) {
    const again = await connect(queue);
    again.socket.write('GET /metrics HTTP/1.1\r\nHost: queue\r\nConnection: close\r\n\r\n');
    if (/^HTTP\/1.1 200 /.test(await again.closed)) break;
    await sleep(10);
  }
  open[1].socket.destroy();
});

test('addresses holding many polls give way to one holding few when all are taken', async (t) => {
  const queue = await startService(t, { ...QUIET, maxWaitingPolls: 6, maxPollsPerClient: 3 });
  const from = (n) => ({ localAddress: `127.0.0.${n}` });
  const held = [];
  for (const [id, address] of [['1', 1], ['2', 1], ['3', 1], ['4', 2], ['5', 2], ['6', 2], ['7', 3]]) {
    assert.equal((await call(queue, 'POST', '/participants', { ...joinOf(id), score: `${id}0` }, from(address))).status, 202);
    if (id === '7') break;
    held.push(call(queue, 'GET', `/participants/${id}`, undefined, from(address)));
    await until(() => queue.openPolls === held.length, `the poll of ${id} is held`);
  }
  // All six are taken; 127.0.0.3 holds none, so the oldest poll of an
  // address holding three is answered to make room.
  const seventh = call(queue, 'GET', '/participants/7', undefined, from(3));
  const first = await Promise.race([held[0], held[3], seventh]);
  assert.ok(['1', '4'].includes(first.body.id), JSON.stringify(first));
  assert.deepEqual(first, { status: 200, body: { id: first.body.id, status: 'waiting' } });
  await until(() => queue.openPolls === 6, 'the poll of 7 is held');
  // The address that gave way holds two, the other three: it gets no room back.
  const address = first.body.id === '1' ? 1 : 2;
  assert.deepEqual(await call(queue, 'GET', `/participants/${first.body.id}`, undefined, from(address)),
    { status: 503, body: { error: 'too many waiting requests, try again later' } });
  assert.deepEqual(await call(queue, 'DELETE', '/participants/7'), { status: 200, body: { id: '7', status: 'cancelled' } });
  assert.deepEqual(await seventh, { status: 200, body: { id: '7', status: 'cancelled' } });
});

test('participants one address joined, outcomes kept included, are bounded by maxParticipantsPerClient', async (t) => {
  let clock = 0;
  const queue = await startService(t, {
    ...QUIET, widenEveryMs: 10, maxParticipantsPerClient: 4, resultKeepMs: 1000, now: () => clock,
  });
  // Joins the queue refuses count for nothing.
  for (const score of [-1, 1.5]) assert.equal((await call(queue, 'POST', '/participants', { ...joinOf('0'), score })).status, 400);
  // Two pairs made at once: none waits, four outcomes are kept.
  for (const id of ['1', '2', '3', '4']) {
    assert.equal((await call(queue, 'POST', '/participants', { ...joinOf(id), score: id > '2' ? '9' : '1' })).status,
      id === '1' || id === '3' ? 202 : 201);
  }
  assert.deepEqual(await call(queue, 'POST', '/participants', joinOf('5')),
    { status: 429, body: { error: 'client 127.0.0.1 already has 4 participants waiting or with an outcome kept' } });
  assert.equal((await call(queue, 'POST', '/participants', joinOf('6'), { localAddress: '127.0.0.2' })).status, 202);
  // Once the outcomes are let go, the address may join again.
  clock += 1000;
  let again;
  while ((again = await call(queue, 'POST', '/participants', joinOf('5'))).status === 429) await sleep(10);
  assert.deepEqual(again, { status: 201, body: { id: '5', status: 'paired', peer: '6' } });
});

// Whether the runtime measures how busy its event loop is (Bun's reports 0).
function measuresBusy() {
  if (typeof performance.eventLoopUtilization !== 'function') return false;
  const since = performance.eventLoopUtilization();
  for (const end = performance.now() + 20; performance.now() < end;);
  return performance.eventLoopUtilization(performance.eventLoopUtilization(), since).utilization > 0.5;
}

test('joins are shed with 503 while the event loop is behind, and taken again once it catches up', async (t) => {
  const cases = [['its timers late', { shedLagMs: 50, shedBusy: 1 }]];
  if (measuresBusy()) cases.push(['busy', { shedBusy: 0.5 }]);
  for (const [name, options] of cases) {
    const queue = await startService(t, { ...QUIET, ...options });
    // Another part of the process holds the loop for 150 ms at a time.
    let hogs = 0;
    let hogging = true;
    const hog = () => {
      for (const end = performance.now() + 150; performance.now() < end;);
      hogs++;
      if (hogging) setTimeout(hog, 1);
    };
    hog();
    t.after(() => { hogging = false; });
    await until(() => hogs >= 3, `${name}: the loop has been held a few times`);
    let shed = null;
    for (let id = 1; shed === null && id <= 40; id++) {
      const res = await request(`${queue.url}/participants`, {
        method: 'POST', headers: JSON_BODY, body: JSON.stringify({ ...joinOf(String(id)), score: `${id}0` }),
      });
      if (res.status === 503) shed = res;
    }
    hogging = false;
    assert.ok(shed !== null, `${name}: no join was shed`);
    assert.equal(shed.headers['retry-after'], '1', name);
    assert.deepEqual(JSON.parse(shed.text), { error: 'the service is busy, try again later' }, name);
    let answer;
    while ((answer = await call(queue, 'POST', '/participants', joinOf('100'))).status === 503) await sleep(50);
    assert.equal(answer.status, 202, name);
  }
});
