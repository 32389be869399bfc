'use strict';

// Faults that once passed the tests, each with the tests that must catch it:
// `from` is replaced by `to` in `file`, where it must stand exactly once.

const QUEUE = 'lib/queue.cjs';
const VALIDATE = 'lib/validate.cjs';
const QUEUE_TESTS = ['test/queue/queue.test.cjs', 'test/queue/queue-ready.test.cjs'];
const HTTP = 'examples/http-queue.cjs';
const HTTP_TEST = 'test/http/http-queue.test.cjs';
const ATTACKS_TEST = 'test/http/http-attacks.test.cjs';
const SHEDDING_TEST = 'test/http/http-shedding.test.cjs';

module.exports = [
  {
    id: 'L04', what: 'place() takes a 32-bit ELF of the right machine',
    file: 'scripts/prebuild.cjs', from: "head[4] === 2 && ", to: '', tests: ['test/install/package.test.cjs'],
  },
  {
    id: 'L06', what: 'a local build fills the slot of the other C library',
    file: 'scripts/prebuild.cjs', from: "${musl ? '-musl' : ''}", to: "${musl ? '' : '-musl'}",
    tests: ['test/install/package.test.cjs'],
  },
  {
    id: 'L07', what: 'a local build overwrites a filled slot',
    file: 'scripts/prebuild.cjs', from: "if (!fs.existsSync(path.join(dir, 'prebuilds', slot, 'pairlot.node'))) {",
    to: 'if (true) {', tests: ['test/install/package.test.cjs'],
  },
  {
    id: 'Q03', what: 'the ring of latest waits is indexed modulo 1023',
    file: QUEUE, from: 'this.#waits[this.#waitsSeen++ % STATS_WAITS] = info.waitedMs[0];\n    this.#waits[this.#waitsSeen++ % STATS_WAITS]',
    to: 'this.#waits[this.#waitsSeen++ % (STATS_WAITS - 1)] = info.waitedMs[0];\n    this.#waits[this.#waitsSeen++ % (STATS_WAITS - 1)]',
    tests: QUEUE_TESTS,
  },
  {
    id: 'Q12', what: 'a window bound of 2^63 - 1 is refused',
    file: VALIDATE, from: 'big < MIN_I64 || big > MAX_I64', to: 'big < MIN_I64 || big >= MAX_I64', tests: QUEUE_TESTS,
  },
  {
    id: 'Q13', what: 'a window bound of -2^63 is refused',
    file: VALIDATE, from: 'big < MIN_I64 || big > MAX_I64', to: 'big <= MIN_I64 || big > MAX_I64', tests: QUEUE_TESTS,
  },
  {
    id: 'Q20', what: 'a wait brought to join is dropped',
    file: QUEUE, from: 'blockedTags, now - waitedMs);', to: 'blockedTags, now);', tests: QUEUE_TESTS,
  },
  {
    id: 'Q21', what: 'a fractional range rounds up',
    file: VALIDATE, from: "'window().range', Math.floor,", to: "'window().range', Math.ceil,", tests: QUEUE_TESTS,
  },
  {
    id: 'Q22', what: 'tags with a lone surrogate are taken',
    file: VALIDATE, from: 'if (!tag.isWellFormed()) {', to: 'if (false) {', tests: QUEUE_TESTS,
  },
  {
    id: 'Q23', what: 'a pair held exactly acceptMs is not yet timed out',
    file: QUEUE, from: 'now - entry.proposal.at >= this.#acceptMs', to: 'now - entry.proposal.at > this.#acceptMs',
    tests: QUEUE_TESTS,
  },
  {
    id: 'Q24', what: 'the partner of one who declines does not search again at once',
    file: QUEUE, from: "this.#requeue(partner, reason, this.#now(), null);", to: '', tests: QUEUE_TESTS,
  },
  {
    id: 'H03', what: "a poll's end marks a participant absent after it was paired",
    file: HTTP, from: "if (poll.p.status === 'waiting' && ofParticipant.size === 0) this.#presence.markAbsent(poll.p);",
    to: 'if (ofParticipant.size === 0) this.#presence.markAbsent(poll.p);', tests: [HTTP_TEST],
  },
  {
    id: 'H04', what: "an address's waiting count falls only on a cancel",
    file: HTTP, from: "if (p.status === 'waiting') addCount(this.#waitingByClient, p.client, -1);",
    to: "if (p.status === 'waiting' && status === 'cancelled') addCount(this.#waitingByClient, p.client, -1);",
    tests: [HTTP_TEST],
  },
  {
    id: 'H08', what: 'a body of exactly maxBodyBytes is refused',
    file: HTTP, from: 'if (size > limits.maxBodyBytes) return refuse();', to: 'if (size >= limits.maxBodyBytes) return refuse();',
    tests: [HTTP_TEST],
  },
  {
    id: 'H10', what: 'the longest wait in /metrics is in milliseconds',
    file: HTTP, from: 'stats.longestWaitMs / 1000]]', to: 'stats.longestWaitMs]]', tests: [HTTP_TEST],
  },
  {
    id: 'H11', what: 'the p90 and p99 of /metrics are swapped',
    file: HTTP, from: `['{quantile="0.9"}', p90 / 1000], ['{quantile="0.99"}', p99 / 1000]`,
    to: `['{quantile="0.9"}', p99 / 1000], ['{quantile="0.99"}', p90 / 1000]`, tests: [HTTP_TEST],
  },
  {
    id: 'H13', what: 'the request timeout is the headers timeout',
    file: HTTP, from: '    requestTimeout,\n    keepAliveTimeout', to: '    requestTimeout: headersTimeout,\n    keepAliveTimeout',
    tests: [HTTP_TEST],
  },
  {
    id: 'H14', what: 'the participant cap lets one more in',
    file: HTTP, from: '>= this.#maxParticipants)', to: '> this.#maxParticipants)', tests: [HTTP_TEST],
  },
  {
    id: 'H15', what: 'the presence timer is armed again with the whole grace',
    file: HTTP, from: 'this.#arm(oldest.value + this.#graceMs - at);', to: 'this.#arm(this.#graceMs);', tests: [HTTP_TEST],
  },
  {
    id: 'H17', what: 'a poll does not drop those whose grace has run out',
    file: HTTP, from: 'presence.dropLapsed(now());  // a poll after the grace period', to: '// a poll after the grace period',
    tests: [HTTP_TEST],
  },
  {
    id: 'H20', what: 'the loop counts as behind once its timers are late at all, not by shedLagMs',
    file: HTTP, from: '/ this.#shedLagMs - 1;', to: '/ this.#shedLagMs;', tests: [SHEDDING_TEST],
  },
  {
    id: 'H21', what: 'the busy share is averaged since the start, not over the last measure',
    file: HTTP, from: '    this.#busySince = mark;\n', to: '', tests: [SHEDDING_TEST],
  },
  {
    id: 'H22', what: 'the share of joins shed goes below none in calm',
    file: HTTP, from: 'Math.max(0, this.#share - SHED_DOWN)', to: 'this.#share - SHED_DOWN', tests: [SHEDDING_TEST],
  },
  {
    id: 'H23', what: 'a join is shed before its body is read',
    file: HTTP, from: 'return readBody(req, res, (body) => join(req, res, body));',
    to: "if (shedder.sheds()) throw unavailable('the service is busy, try again later');\n      " +
      'return readBody(req, res, (body) => join(req, res, body));',
    tests: [SHEDDING_TEST],
  },
  {
    id: 'H24', what: "a join the queue refuses counts against its address's cap",
    file: HTTP, from: 'checkedByQueue(() => this.#queue.join(p));\n    addCount(this.#keptByClient, client, 1);',
    to: 'addCount(this.#keptByClient, client, 1);\n    checkedByQueue(() => this.#queue.join(p));', tests: [ATTACKS_TEST],
  },
  {
    id: 'H25', what: "a connection's count of unanswered requests never falls",
    file: HTTP, from: "res.once('finish', () => this.#unanswered.set(socket, this.#unanswered.get(socket) - 1));",
    to: '', tests: [ATTACKS_TEST],
  },
  {
    id: 'H26', what: 'the idle timeout is the headers timeout',
    file: HTTP, from: 'keepAliveTimeout: limits.idleTimeoutMs,', to: 'keepAliveTimeout: headersTimeout,', tests: [HTTP_TEST],
  },
  {
    id: 'H27', what: 'an address cut may connect again at once',
    file: HTTP, from: 'if (this.#greed.isCut(client) || ', to: 'if (', tests: [SHEDDING_TEST],
  },
  {
    id: 'H28', what: 'every address past the floor is greedy, however alike the others',
    file: HTTP, from: ' && asked > GREEDY_FACTOR * others)', to: ')', tests: [SHEDDING_TEST],
  },
  {
    id: 'H29', what: 'what a lingering socket sends after a request refused counts as asking',
    file: HTTP, from: '    if (this.#lingering.has(socket)) return;\n    this.#greed.note(socket.remoteAddress);',
    to: '    this.#greed.note(socket.remoteAddress);\n    if (this.#lingering.has(socket)) return;',
    tests: [SHEDDING_TEST],
  },
];
