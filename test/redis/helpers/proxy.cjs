'use strict';

const net = require('node:net');

// A TCP proxy to a local port, with a delay on every chunk; while cut, it
// holds what it gets and lets it all through, in order, when restored.
async function startProxy(port, delayMs = 0) {
  let held = null;
  const sockets = new Set();
  const server = net.createServer((near) => {
    const far = net.connect(port, '127.0.0.1');
    for (const [from, to] of [[near, far], [far, near]]) {
      sockets.add(from);
      from.on('data', (chunk) => {
        const send = () => setTimeout(() => { if (!to.destroyed) to.write(chunk); }, delayMs);
        if (held === null) send(); else held.push(send);
      });
      from.on('error', () => {});
      from.on('close', () => to.destroy());
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `redis://127.0.0.1:${server.address().port}`,
    cut() { held = []; },
    restore() {
      const sends = held;
      held = null;
      for (const send of sends) send();
    },
    close() {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

module.exports = { startProxy };
