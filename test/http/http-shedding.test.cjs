'use strict';

// How examples/http-queue.cjs sheds load: the share of joins refused as the
// event loop falls behind and catches up, and the addresses cut first for
// asking far more than the others. The loop's delay and busy share are read
// from a stand-in, so what the service sees is set by the test, whatever the
// machine does.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { JSON_BODY, joinOf, request, call, until, startService, connect } = require('./helpers/http.cjs');

const QUIET = { widenEveryMs: 60_000, longPollMs: 60_000, graceMs: 60_000 };
const STATUS_LINE = /HTTP\/1\.1 \d{3} /g;
const answers = (text) => (text.match(STATUS_LINE) ?? []).length;

// A stand-in for the meter of the event loop, read once a measure of
// periodMs: its clock advances by the period and lateMs, and the loop was
// busy `busy` of the time. `measures` counts the measures read.
function loopMeter(periodMs) {
  const meter = {
    lateMs: 0,
    busy: 0,
    measures: 0,
    at: 0,
    active: 0,
    idle: 0,
    now() {
      meter.measures++;
      meter.at += periodMs + meter.lateMs;
      return meter.at;
    },
    // As performance.eventLoopUtilization(): no mark gives the totals, two
    // marks what lies between them.
    eventLoopUtilization(later, earlier) {
      if (later === undefined) {
        meter.active += meter.busy * periodMs;
        meter.idle += (1 - meter.busy) * periodMs;
        return { active: meter.active, idle: meter.idle, utilization: meter.active / (meter.active + meter.idle) };
      }
      const active = later.active - earlier.active;
      const idle = later.idle - earlier.idle;
      return { active, idle, utilization: active / (active + idle) };
    },
  };
  return meter;
}

// Sets what the meter reads, then waits for that many measures of it.
async function measure(meter, reading, measures) {
  Object.assign(meter, reading);
  const from = meter.measures;
  await until(() => meter.measures >= from + measures, `${measures} measures of ${JSON.stringify(reading)}`);
}

test('the share of joins shed rises while the loop is behind, falls to none within, and starts from none again', async (t) => {
  // The share rises by at most 0.1 a measure and falls by 0.05.
  const checkMs = 10;
  const cases = [
    ['timers late', { shedLagMs: 20, shedBusy: 1 }, { lateMs: 40 }, { lateMs: 10 }],
    ['a busy loop', { shedLagMs: 60_000, shedBusy: 0.5 }, { busy: 1 }, { busy: 0.25 }],
  ];
  for (const [name, options, behind, within] of cases) {
    const meter = loopMeter(checkMs);
    const queue = await startService(t, { ...QUIET, ...options, loadCheckMs: checkMs, loopMeter: meter });
    let id = 0;
    const join = async () => {
      id++;
      return (await call(queue, 'POST', '/participants', { ...joinOf(String(id)), score: `${id}0` })).status;
    };
    await measure(meter, behind, 40);
    assert.equal(await join(), 503, `${name}: behind`);
    // Within for fewer measures than it was behind: what counts is the last
    // measure, not all since the start.
    await measure(meter, within, 25);
    assert.equal(await join(), 202, `${name}: within`);
    // Long within, the share stays at none, so that it rises at once.
    await measure(meter, within, 40);
    await measure(meter, behind, 10);
    assert.equal(await join(), 503, `${name}: behind again`);
  }
});

test('a shed join is answered once its body is read, and its connection serves the next request', async (t) => {
  const meter = loopMeter(10);
  const queue = await startService(t, { ...QUIET, shedBusy: 0.5, loadCheckMs: 10, loopMeter: meter });
  await measure(meter, { busy: 1 }, 20);
  const join = JSON.stringify(joinOf('1'));
  const { socket, closed } = await connect(queue);
  socket.write(`POST /participants HTTP/1.1\r\nHost: queue\r\nContent-Type: application/json\r\nContent-Length: ${join.length}\r\n\r\n` +
    `${join}GET /metrics HTTP/1.1\r\nHost: queue\r\nConnection: close\r\n\r\n`);
  const text = await closed;
  assert.equal(answers(text), 2, text);
  const [shed, metrics] = text.split(/(?=HTTP\/1\.1 \d{3} )/);
  assert.match(shed, /^HTTP\/1.1 503 /);
  assert.doesNotMatch(shed, /\r\nconnection: close\r\n/i);
  assert.match(shed, /\r\n\r\n\{"error":"the service is busy, try again later"\}$/);
  assert.match(metrics, /^HTTP\/1.1 200 /);
  assert.equal(queue.waiting, 0);
});

// An address that keeps `inFlight` requests in flight on each of
// `connections`, reading every answer, and opens a connection again as soon
// as one closes, until stop(). A connection closed before any answer came
// on it was refused. onRefused() is called at each.
function flood(queue, localAddress, request, { inFlight = 16, connections = 1 } = {}) {
  const state = { answers: 0, closed: 0, refused: 0, onRefused: () => {}, stop };
  const sockets = new Set();
  let stopped = false;
  function open() {
    const socket = net.connect({ port: queue.port, host: '127.0.0.1', localAddress });
    sockets.add(socket);
    socket.setEncoding('latin1');
    socket.on('error', () => {});
    socket.once('connect', () => socket.write(request.repeat(inFlight)));
    let tail = '';
    let answered = 0;
    socket.on('data', (chunk) => {
      // A status line may be cut between two reads.
      const text = tail + chunk;
      const n = answers(text);
      tail = text.slice(-16).replace(/^.*HTTP\/1\.1 \d{3} /s, '');
      answered += n;
      state.answers += n;
      if (n > 0 && !socket.destroyed) socket.write(request.repeat(n));
    });
    socket.once('close', () => {
      sockets.delete(socket);
      state.closed++;
      if (answered === 0) {
        state.refused++;
        state.onRefused();
      }
      if (!stopped) open();
    });
  }
  function stop() {
    stopped = true;
    for (const socket of sockets) socket.destroy();
  }
  for (let c = 0; c < connections; c++) open();
  return state;
}

const UNKNOWN_ID = 'GET /participants/nobody HTTP/1.1\r\nHost: queue\r\n\r\n';

test('an address asking far more than the others is cut while the service is behind, and no join is shed for it', {
  skip: process.versions.bun && "Bun's node:http server goes on serving a connection destroyed as it is accepted",
}, async (t) => {
  const kinds = [
    ['GETs of an unknown id', UNKNOWN_ID, {}],
    ['/metrics', 'GET /metrics HTTP/1.1\r\nHost: queue\r\n\r\n', {}],
    // Each answered 431 on a connection that then closes.
    ['headers too large', `GET /metrics HTTP/1.1\r\nHost: queue\r\nX-Pad: ${'x'.repeat(20_000)}\r\n\r\n`,
      { inFlight: 1, connections: 4 }],
  ];
  const good = { localAddress: '127.0.0.3' };
  for (const [name, request, shape] of kinds) {
    const meter = loopMeter(100);
    // A floor of its own, which the flood passes on a machine however slow
    // (an emulated one, say).
    const queue = await startService(t, { ...QUIET, shedBusy: 0.5, loadCheckMs: 100, loopMeter: meter, greedyMinRate: 20 });
    const greedy = flood(queue, '127.0.0.2', request, shape);
    t.after(() => greedy.stop());
    await until(() => greedy.answers >= 20, `${name}: the flood is answered`);
    // Once its address is refused, the service is within again: no measure
    // behind can then miss it.
    greedy.onRefused = () => { meter.busy = 0; };
    meter.busy = 1;
    assert.deepEqual(await call(queue, 'POST', '/participants', joinOf('1'), good),
      { status: 202, body: { id: '1', status: 'waiting' } }, name);
    await until(() => greedy.refused > 0, `${name}: the flood's address is cut`);
    assert.deepEqual(await call(queue, 'POST', '/participants', joinOf('2'), good),
      { status: 201, body: { id: '2', status: 'paired', peer: '1' } }, name);
    // Within, the cut lapses.
    const answered = greedy.answers;
    await until(() => greedy.answers > answered, `${name}: the flood is answered again`);
    greedy.stop();
  }
});

test('addresses asking alike are not cut while the service is behind: joins are shed instead', async (t) => {
  const meter = loopMeter(100);
  const queue = await startService(t, { ...QUIET, shedBusy: 0.5, loadCheckMs: 100, loopMeter: meter });
  const floods = ['127.0.0.2', '127.0.0.3', '127.0.0.4'].map((address) => flood(queue, address, UNKNOWN_ID));
  t.after(() => floods.forEach((f) => f.stop()));
  await until(() => floods.every((f) => f.answers >= 20), 'every flood is answered');
  await measure(meter, { busy: 1 }, 15);
  const res = await call(queue, 'POST', '/participants', joinOf('1'), { localAddress: '127.0.0.5' });
  assert.deepEqual(res, { status: 503, body: { error: 'the service is busy, try again later' } });
  assert.deepEqual(floods.map((f) => f.closed), [0, 0, 0]);
});

test('what a client sends after a request refused as unreadable is not counted as asking', async (t) => {
  // The large body of a malformed request, read and dropped while its
  // answer is sent, comes as many parse errors; counted, they would cut the
  // address while the service is behind, and its client could lose the answer.
  const meter = loopMeter(100);
  const queue = await startService(t, { ...QUIET, shedBusy: 0.5, loadCheckMs: 100, loopMeter: meter });
  await measure(meter, { busy: 1 }, 1);
  const address = { localAddress: '127.0.0.2' };
  const headers = { ...JSON_BODY, 'content-length': 10 * 2 ** 20, 'transfer-encoding': 'chunked' };
  const res = await request(`${queue.url}/participants`, { method: 'POST', headers, body: Buffer.alloc(10 * 2 ** 20, 'x'), ...address })
    .catch((err) => ({ status: err.code }));
  assert.equal(res.status, 400);
  await measure(meter, { busy: 1 }, 2);
  const after = await call(queue, 'GET', '/participants/nobody', undefined, address).catch((err) => ({ status: err.code }));
  assert.equal(after.status, 404, 'the address is not cut');
});
