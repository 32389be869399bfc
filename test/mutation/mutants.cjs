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
const RECORDER = 'lib/recorder.cjs';
const RECORDING_TEST = 'test/queue/recording.test.cjs';
const REPLAY_RUN = 'lib/replay-run.cjs';
const FAITHFUL_TEST = 'test/replay/faithful.test.cjs';
const OWNER = 'lib/redis-owner.cjs';
const REDIS = 'lib/redis.cjs';
const FENCES_TEST = 'test/redis/fences.test.cjs';
const REAPING_TEST = 'test/redis/reaping.test.cjs';
const CLEANUP_TEST = 'test/redis/cleanup.test.cjs';
const OWNERSHIP_TEST = 'test/redis/ownership.test.cjs';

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
    file: QUEUE, from: 'const joinedAt = replaced === undefined ? now - waitedMs :',
    to: 'const joinedAt = replaced === undefined ? now :', tests: QUEUE_TESTS,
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
    id: 'Q25', what: "close() leaves the recording's last lines in its buffer and the stream open",
    file: QUEUE, from: '    this.#recorder?.flush(this.#ownsRecorder);\n', to: '', tests: [RECORDING_TEST],
  },
  {
    id: 'Q26', what: 'the recorder writes on while the stream asks it to wait for drain',
    file: RECORDER, from: '    if (more || this.#blocked) return;', to: '    return;', tests: [RECORDING_TEST],
  },
  {
    id: 'Q27', what: 'a stream that fails throws its error out of the recording',
    file: RECORDER, from: "    stream.on('error', () => this.#fail());\n", to: '', tests: [RECORDING_TEST],
  },
  {
    id: 'Q28', what: 'lines dropped past the buffer are not counted',
    file: RECORDER, from: '      if (this.#waitingBytes + chunk.length > RECORD_BUFFER_BYTES) {\n        this.#dropped += lines;\n',
    to: '      if (this.#waitingBytes + chunk.length > RECORD_BUFFER_BYTES) {\n', tests: [RECORDING_TEST],
  },
  {
    id: 'Q29', what: "the recorder's worker forgets a participant's id when it is requeued, not when it expires",
    file: 'lib/recorder-worker.cjs', from: '        if (kind === KIND.expire) ids.delete(serial);\n',
    to: '        ids.delete(serial);\n', tests: [RECORDING_TEST],
  },
  {
    id: 'P01', what: 'a recorded answer due at its own line is applied after the other lines of that moment',
    file: REPLAY_RUN,
    from: '    if (item != null && recorded >= 0 && item.exact === recorded && item.due === clock) apply(item);\n',
    to: '', tests: [FAITHFUL_TEST],
  },
  {
    id: 'P02', what: 'a recorded leave is not replayed',
    file: REPLAY_RUN, from: '        if (queue.leave(line.id)) states.delete(line.id);\n', to: '', tests: [FAITHFUL_TEST],
  },
  {
    id: 'H03', what: "a poll's end marks a participant absent after it was paired, so its id joining again is paused",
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
  {
    id: 'H30', what: 'a participant whose grace has run out is not paused',
    file: HTTP, from: '      this.#queue.pause(p.id);\n', to: '', tests: [HTTP_TEST],
  },
  {
    id: 'H31', what: 'a poll does not bring a paused participant back',
    file: HTTP, from: '    this.#queue.resume(p.id);\n', to: '', tests: [HTTP_TEST],
  },
  {
    id: 'H32', what: 'the queue is made without awayMs: one paused stays for good',
    file: HTTP, from: '    awayMs: limits.awayMs,\n', to: '', tests: [HTTP_TEST],
  },
  {
    id: 'H33', what: 'a search does not first pause those whose grace has run out',
    file: HTTP, from: '      presence.pauseLapsed(now());\n', to: '', tests: [HTTP_TEST],
  },
  {
    id: 'H34', what: 'a poll held open does not end the absence',
    file: HTTP, from: '    this.forget(p);\n    this.#queue.resume', to: '    this.#queue.resume', tests: [HTTP_TEST],
  },
  {
    id: 'H35', what: "a poll's end marks its participant absent though another poll of it is open",
    file: HTTP, from: " && ofParticipant.size === 0) this.#presence.markAbsent", to: ') this.#presence.markAbsent', tests: [HTTP_TEST],
  },
  {
    id: 'H36', what: 'a poll refused by a bound brings a paused participant back',
    file: HTTP, from: '    const ofParticipant = setOf(this.#byParticipant, p);\n    if (ofParticipant.size >= this.#maxPerId)',
    to: '    this.#presence.markPresent(p);\n    const ofParticipant = setOf(this.#byParticipant, p);\n    if (ofParticipant.size >= this.#maxPerId)',
    tests: [HTTP_TEST],
  },
  {
    id: 'H37', what: 'a poll brings its participant back before it is held, so a pairing then is told only when the poll runs out',
    file: HTTP, from: '    const poll = { res, timer: null, p, client, socket: req.socket };\n',
    to: '    this.#presence.markPresent(p);\n    const poll = { res, timer: null, p, client, socket: req.socket };\n',
    tests: [HTTP_TEST],
  },
  {
    id: 'H38', what: 'a participant cancelled for being away reads expired',
    file: HTTP, from: "reason === 'away' ? 'cancelled' : 'expired'", to: "'expired'", tests: [HTTP_TEST],
  },
  {
    id: 'R01', what: "the owner's read takes entries without its token checked",
    file: 'lib/lua/read.lua', from: '-- @include fence\n', to: '', tests: [FENCES_TEST],
  },
  {
    id: 'R02', what: 'a takeover claims the pending entries without its token checked',
    file: 'lib/lua/claim.lua', from: '-- @include fence\n', to: '', tests: [FENCES_TEST],
  },
  {
    id: 'R03', what: 'a deposed owner renews the lease of the one that took it',
    file: 'lib/lua/renew.lua', from: "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end\n", to: '',
    tests: [FENCES_TEST],
  },
  {
    id: 'R04', what: 'a deposed owner releases the lease of the one that took it',
    file: 'lib/lua/release.lua', from: "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end\n", to: '',
    tests: [FENCES_TEST],
  },
  {
    id: 'R05', what: 'a join of a removed process, read after its removal, is admitted',
    file: OWNER, from: 'if (this.#removed.has(member)\n      || (', to: 'if ((', tests: [REAPING_TEST],
  },
  {
    id: 'R06', what: 'a heartbeat of a removed process adds it back',
    file: 'lib/lua/beat.lua', from: "if ARGV[2] == 'beat' and not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return 0 end\n",
    to: '', tests: ['test/redis/removal.test.cjs'],
  },
  {
    id: 'R07', what: "the reaper's early look at a process due before its next regular one is never armed",
    file: OWNER, from: 'if (due < this.#beatMs) {', to: 'if (false) {', tests: [REAPING_TEST],
  },
  {
    id: 'R08', what: 'a process beats once a second or less often, whatever leaveAfterMs',
    file: REDIS, from: 'Math.min(MAX_BEAT_MS, this.#leaveAfterMs / BEATS_PER_LEAVE)',
    to: 'Math.max(MAX_BEAT_MS, this.#leaveAfterMs / BEATS_PER_LEAVE)', tests: [REAPING_TEST],
  },
  {
    id: 'R09', what: "a process that closes leaves its outcome stream and tickets for their time to live",
    file: REDIS, from: "    await command(this.#client, outcomes, ['DEL', outcomes, this.#keys.tickets(member)]).catch(() => {});\n",
    to: '', tests: [CLEANUP_TEST],
  },
  {
    id: 'R10', what: "a removed process's outcome stream never expires",
    file: 'lib/lua/remove.lua', from: "  redis.call('PEXPIRE', KEYS[i], ARGV[2])\n", to: '', tests: [CLEANUP_TEST],
  },
  {
    id: 'R11', what: 'outcomes and answers are still written for a removed process',
    file: OWNER, from: 'if (!this.#removed.has(member)) this.#push(member, text);', to: 'this.#push(member, text);',
    tests: [REAPING_TEST],
  },
  {
    id: 'R12', what: 'close() sends its goodbye ahead of the joins made just before it',
    file: REDIS, from: '    this.#writeJoins(); // ahead of the goodbye\n', to: '', tests: [CLEANUP_TEST],
  },
  {
    id: 'R13', what: 'an owner that closes hands the lease over before it has written what it decided',
    file: OWNER, from: '    while (!this.#lost && (this.#committing || !this.#outbox.empty)) {\n      this.#flush();\n      await this.#flushing;\n    }\n',
    to: '', tests: [OWNERSHIP_TEST],
  },
  {
    id: 'R14', what: 'the entries of settled participants are never trimmed from the stream',
    file: 'lib/lua/commit.lua', from: "if ARGV[4] ~= '' then redis.call('XTRIM', KEYS[2], 'MINID', '~', ARGV[4]) end\n", to: '',
    tests: [CLEANUP_TEST],
  },
  {
    id: 'R15', what: 'an owner deposed never competes for the lease again',
    file: REDIS, from: '        if (!this.#closed) this.#compete();\n', to: '', tests: [OWNERSHIP_TEST],
  },
  {
    id: 'R16', what: "a stopped owner's queue goes on sweeping",
    file: OWNER, from: '    this.#queue.close();\n', to: '', tests: [OWNERSHIP_TEST],
  },
  {
    id: 'R17', what: 'a commit that fails is dropped, never tried again',
    file: OWNER, from: '          return;\n        }\n        await sleep(RETRY_MS);\n', to: '          return;\n        }\n        return;\n',
    tests: [OWNERSHIP_TEST],
  },
  {
    id: 'R18', what: 'a replay counts a wait from the admission, not from the join',
    file: OWNER, from: 'this.joinedAt = entryMs(entry) - waitedMs;', to: 'this.joinedAt = Date.now() - waitedMs;',
    tests: ['test/redis/redis-queue.test.cjs'],
  },
  {
    id: 'R19', what: 'a takeover claims the pending entries and replays none of them',
    file: OWNER, from: 'if (this.#stopped || !(await this.#process(entries))) return;\n        replayed',
    to: 'if (this.#stopped) return;\n        replayed',
    tests: ['test/redis/faults.test.cjs'],
  },
  {
    id: 'R20', what: "a pause is acknowledged at once, so a takeover's replay forgets it",
    file: OWNER, from: "    if (value && kind === 'pause') admission.pausedBy = entry;\n    else this.#outbox.acks.push(entry);",
    to: '    this.#outbox.acks.push(entry);', tests: ['test/redis/redis-queue.test.cjs'],
  },
  {
    id: 'R21', what: 'a new owner does not tell the processes that it forgot the ready checks under way',
    file: OWNER, from: "      for (const member of this.#alive.keys()) this.#tell(member, encodeOutcome({ kind: 'takeover' }));\n",
    to: '', tests: ['test/redis/redis-queue.test.cjs'],
  },
  {
    id: 'R22', what: "a pause carries the proposal its process last saw, so the owner refuses it once that proposal has fallen through",
    file: REDIS, from: "kind === 'accept' || kind === 'decline' ? this.#proposals.get(canonical)?.proposal : undefined;",
    to: "this.#proposals.get(canonical)?.proposal;", tests: ['test/redis/redis-queue.test.cjs'],
  },
  {
    id: 'R23', what: 'the owner carries out a batch of entries at once, so a slow window() outlasts its lease',
    file: OWNER, from: 'if (performance.now() >= sliceEnd) {', to: 'if (false) {', tests: [OWNERSHIP_TEST],
  },
  {
    id: 'R24', what: "the owner's slices are chained by immediates, behind which the renewals' replies come late",
    file: OWNER, from: 'await new Promise((resolve) => { setTimeout(resolve, 0); });', to: 'await new Promise(setImmediate);',
    tests: [OWNERSHIP_TEST],
  },
];
