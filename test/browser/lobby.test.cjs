'use strict';

// The lobby example (examples/lobby) driven in real Chromium pages, each
// player in a browser context of its own (its own sessionStorage), on a
// Queue and on a RedisQueue. Every case starts the lobby as its users run
// it, a child process, and stops it by SIGTERM.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { once } = require('node:events');
const { spawn } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { WebSocket } = require('ws');
const { launchBrowser, screenshotPath } = require('./helpers/browser.cjs');
const { startRedis, needsRedis } = require('../redis/helpers/server.cjs');

const SERVER = path.join(__dirname, '..', '..', 'examples', 'lobby', 'server.cjs');
const ACCEPT_MS = 3000;
const AWAY_MS = 3000;
const SWEEP_MS = 100;
const STATE_TIMEOUT_MS = 15_000;   // to reach a state the page must reach
const START_TIMEOUT_MS = 15_000;

let browser = null;
let redis = null;
let lobbies = 0;

test.before(async () => {
  browser = await launchBrowser();
  if (needsRedis().skip === undefined) redis = await startRedis();
});
test.after(async () => {
  await browser?.close();
  await redis?.stop();
});

// The lobby as a child process: { url, stop() }; stop() expects a clean exit.
async function startLobby(mode) {
  const args = [SERVER, '--port', '0', '--accept-ms', String(ACCEPT_MS), '--away-ms', String(AWAY_MS),
    '--sweep-ms', String(SWEEP_MS)];
  if (mode === 'RedisQueue') args.push('--redis', redis.url, '--name', `lobby-${++lobbies}`);
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = once(child, 'exit');
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the lobby did not start: ${stderr}`)), START_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const found = /^listening on (http:\/\/\S+)$/m.exec(stdout);
      if (found !== null) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    exited.then(([code]) => reject(new Error(`the lobby exited with ${code}: ${stderr}`)));
  });
  return {
    url,
    async stop() {
      child.kill('SIGTERM');
      const [code, signal] = await exited;
      assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
    },
  };
}

// Each page's latest WebSocket, as window.lobbySocket, for a test to send
// on it what the page's buttons would not, and the types of the messages it
// received, in window.lobbyReceived.
function keepSocket() {
  const Native = window.WebSocket;
  window.lobbyReceived = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.lobbySocket = this;
      this.addEventListener('message', (event) => window.lobbyReceived.push(JSON.parse(event.data).type));
    }
  };
}

// Until the page shows one of the states.
const stateIs = (page, ...states) => page.waitForSelector(states.map((state) => `body[data-state="${state}"]`).join(', '),
  { state: 'attached', timeout: STATE_TIMEOUT_MS });
const text = (page, id) => page.textContent(`#${id}`);

// A lobby for fn: { url, player(name, rating), proposed(page, opponent) },
// player() a new page that has started searching. The pages are closed and
// the lobby stopped after fn.
async function withLobby(mode, fn) {
  const lobby = await startLobby(mode);
  const contexts = [];
  const player = async (name, rating = 1500) => {
    const context = await browser.newContext({ viewport: { width: 420, height: 340 } });
    contexts.push(context);
    await context.addInitScript(keepSocket);
    const page = await context.newPage();
    await page.goto(lobby.url);
    await stateIs(page, 'idle');
    await page.fill('#name', name);
    await page.fill('#rating', String(rating));
    await page.click('#find');
    // Or already proposed: a join may find a partner at once.
    await stateIs(page, 'searching', 'proposed');
    return page;
  };
  const proposed = async (page, opponent) => {
    await stateIs(page, 'proposed');
    assert.equal(await text(page, 'opponent'), opponent);
  };
  try {
    await fn({ url: lobby.url, player, proposed });
  } finally {
    for (const context of contexts) await context.close();
    await lobby.stop();
  }
}

// A bare socket of the ws package, whose frames the test writes as it
// likes: { socket, raw, send(message), next(type) }, raw the TCP socket
// under it and next() the first message of that type not taken yet.
async function bareSocket(url) {
  const socket = new WebSocket(`${url.replace(/^http/, 'ws')}/ws`);
  let raw = null;
  socket.once('upgrade', (response) => { raw = response.socket; });
  const messages = [];
  let wake = () => {};
  socket.on('message', (data) => {
    messages.push(JSON.parse(data));
    wake();
  });
  const next = async (type) => {
    for (;;) {
      const at = messages.findIndex((message) => message.type === type);
      if (at >= 0) return messages.splice(at, 1)[0];
      await new Promise((resolve) => { wake = resolve; });
    }
  };
  await once(socket, 'open');
  return { socket, raw, send: (message) => socket.send(typeof message === 'string' ? message : JSON.stringify(message)), next };
}

async function socketPlayer(url, name) {
  const player = await bareSocket(url);
  player.send({ type: 'find', name, rating: 1500 });
  await player.next('searching');
  return player;
}

const cases = [
  ['two players who both accept are matched, each told the other\'s name', async (mode, { player, proposed }) => {
    const ada = await player('ada');
    const bob = await player('bob', 1520);
    await proposed(ada, 'bob');
    await proposed(bob, 'ada');
    assert.match(await text(ada, 'countdown'), /^[1-3]$/);
    if (mode === 'Queue') await ada.screenshot({ path: screenshotPath('lobby-proposal') });
    await ada.click('#accept');
    await stateIs(ada, 'accepted');
    await bob.click('#accept');
    for (const [page, opponent] of [[ada, 'bob'], [bob, 'ada']]) {
      await stateIs(page, 'matched');
      assert.equal(await text(page, 'match-opponent'), opponent);
    }
    if (mode === 'Queue') await bob.screenshot({ path: screenshotPath('lobby-match-found') });
  }],

  ['a decline puts the partner back in the queue; who declined is out until it searches again', async (mode, { player, proposed }) => {
    const ada = await player('ada');
    const bob = await player('bob');
    await proposed(bob, 'ada');
    await ada.click('#decline');
    await stateIs(ada, 'out');
    assert.equal(await text(ada, 'out-reason'), 'You declined the match.');
    await stateIs(bob, 'requeued');
    assert.equal(await text(bob, 'notice'), 'Back in the queue: ada declined or left.');
    if (mode === 'Queue') await bob.screenshot({ path: screenshotPath('lobby-back-in-queue') });
    await ada.click('#again');
    await proposed(ada, 'bob');
    await proposed(bob, 'ada');
  }],

  // Both frames in one TCP write: ws emits the accept before it reads the
  // close, so a lobby that counted it would pair bob with a player gone.
  ['an accept sent together with the close of its socket does not count', async (mode, { url, player, proposed }) => {
    const bob = await player('bob');
    const ada = await socketPlayer(url, 'ada');
    assert.equal((await ada.next('propose')).opponent, 'bob');
    await proposed(bob, 'ada');
    await bob.click('#accept');
    await stateIs(bob, 'accepted');
    ada.raw.cork();
    ada.socket.send(JSON.stringify({ type: 'accept' }));
    ada.socket.close();
    ada.raw.uncork();
    await stateIs(bob, 'requeued', 'matched');
    assert.equal(await bob.getAttribute('body', 'data-state'), 'requeued');
  }],

  ['a page closed during a proposal leaves its partner searching, whose accept pairs nobody', async (mode, { player, proposed }) => {
    const ada = await player('ada');
    const bob = await player('bob');
    await proposed(bob, 'ada');
    await ada.context().close();
    await stateIs(bob, 'requeued');
    await bob.evaluate(() => window.lobbySocket.send(JSON.stringify({ type: 'accept' })));
    // Searching still: the next player who comes is proposed to bob.
    await player('cy');
    await proposed(bob, 'cy');
  }],

  ['who does not accept in time is out, and who accepted is back in the queue', async (mode, { player, proposed }) => {
    const ada = await player('ada');
    const bob = await player('bob');
    await proposed(ada, 'bob');
    await ada.click('#accept');
    await stateIs(bob, 'out');
    assert.equal(await text(bob, 'out-reason'), 'You did not accept in time.');
    await stateIs(ada, 'requeued');
    assert.equal(await text(ada, 'notice'), 'Back in the queue: bob did not accept in time.');
  }],

  ['a page that reloads while searching keeps its wait, and is matched', async (mode, { player, proposed }) => {
    const ada = await player('ada');
    await ada.waitForFunction(() => document.getElementById('waited').textContent === '0:02', null, { timeout: STATE_TIMEOUT_MS });
    await ada.reload();
    await stateIs(ada, 'searching');
    assert.match(await text(ada, 'waited'), /^0:0[2-9]$/);
    const bob = await player('bob');
    await proposed(ada, 'bob');
    await ada.click('#accept');
    await bob.click('#accept');
    await stateIs(ada, 'matched');
  }],

  ['a second socket with the token takes over; the proposal only the first page saw is dropped', async (mode, { url, player, proposed }) => {
    const ada = await player('ada');
    const bob = await player('bob');
    await proposed(ada, 'bob');
    const token = await bob.evaluate(() => sessionStorage.getItem('lobby-token'));
    const second = await bareSocket(url);
    second.send({ type: 'hello', token });
    assert.equal((await second.next('searching')).token, token);
    // The second socket's player is back at once, and may be proposed to ada again.
    await ada.waitForFunction(() => window.lobbyReceived.includes('requeue'), null, { timeout: STATE_TIMEOUT_MS });
    await stateIs(bob, 'connecting');
  }],

  ['a page away longer than awayMs has lost its place', async (mode, { url, player }) => {
    const ada = await player('ada');
    await ada.goto('about:blank');
    // Nothing to see meanwhile: the lobby removes ada at its first sweep past awayMs.
    await sleep(AWAY_MS + 1000);
    await ada.goto(url);
    await stateIs(ada, 'idle');
  }],
];

test('a message the lobby cannot carry out is answered with an error, and the socket serves on', async () => {
  const lobby = await startLobby('Queue');
  try {
    const client = await bareSocket(lobby.url);
    const refused = [
      ['{"type":', 'a message must be JSON'],
      ['[]', 'a message must be an object with a string "type"'],
      [{ type: 'accept' }, 'no player on this socket: send "find" or "hello" first'],
      [{ type: 'find', name: '  ', rating: 1500 }, 'the name must be 1 to 24 characters'],
      [{ type: 'find', name: 'ada', rating: 1500.5 }, 'the rating must be a whole number from 0 to 5000'],
      [{ type: 'find', name: 'ada', rating: '1500' }, 'the rating must be a whole number from 0 to 5000'],
      [{ type: 'find', name: 'ada', rating: 1500 }, null],
      [{ type: 'find', name: 'ada', rating: 1500 }, 'already searching'],
      [{ type: 'hello', token: 'x' }, 'this socket has a player already'],
      [{ type: 'dance' }, 'unknown message type "dance"'],
    ];
    for (const [message, error] of refused) {
      client.send(message);
      if (error === null) assert.equal((await client.next('searching')).waitedMs, 0);
      else assert.equal((await client.next('error')).message, error, JSON.stringify(message));
    }
    const stranger = await bareSocket(lobby.url);
    stranger.send({ type: 'hello', token: 'not a token of this lobby' });
    await stranger.next('idle');
    client.socket.close();
    stranger.socket.close();
  } finally {
    await lobby.stop();
  }
});

for (const mode of ['Queue', 'RedisQueue']) {
  test(`the lobby on ${mode}`, mode === 'RedisQueue' ? needsRedis() : {}, async (t) => {
    for (const [name, run] of cases) await t.test(name, () => withLobby(mode, (lobby) => run(mode, lobby)));
  });
}
