'use strict';

// Random joins, leaves and owner handoffs through three processes that join
// (each a RedisQueue with a connection of its own) and owners that hand the
// lease to one another, against the queue model fed the same calls in the
// same order. Windows depend on the participant only and nothing sweeps, so
// the outcome of each call is the model's, whoever owns the queue.

const test = require('node:test');
const assert = require('node:assert/strict');
const { RedisQueue } = require('pairlot/redis');
const { seededRandom } = require('../../examples/seeded-random.cjs');
const { ModelQueue } = require('../queue/helpers/queue-model.cjs');
const { startRedis, needsRedis } = require('./helpers/server.cjs');
const { until } = require('./helpers/wait.cjs');

const SEEDS = 4;
const STEPS = 250;
const FRONTS = 3;
const TAGS = ['eu', 'na', 'voice'];

async function runDifferential(redis, seed, { mutual, acceptMs }) {
  const { random } = seededRandom(seed);
  const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  const name = `differential-${seed}-${mutual}-${acceptMs}`;
  const window = (waitedMs, p) => ({ range: p.data.range, lowerLimit: p.data.lowerLimit });
  const options = { name, window, mutual, acceptMs, sweepIntervalMs: 0, leaseMs: 1000 };
  const fronts = [];
  const seen = [];     // per front, its events as [kind, mine, peer, info]
  const expected = []; // the same, from the model
  const joinedBy = new Map(); // participant -> the number of its front
  const counts = { joined: 0, paired: 0, left: 0, proposed: 0 };
  const rejoins = [];  // [front, key] of some of those paired, to join again
  const model = new ModelQueue({ window, mutual, acceptMs }, ([kind, a, b, info]) => {
    if (kind !== 'pair' && kind !== 'propose') return;
    counts[kind === 'pair' ? 'paired' : 'proposed'] += 2;
    expected[joinedBy.get(a)].push([kind, a, b, info.gap]);
    expected[joinedBy.get(b)].push([kind, b, a, info.gap]);
    if (kind === 'pair') for (const p of [a, b]) if (random() < 0.3) rejoins.push([joinedBy.get(p), p.data.key]);
  });
  const owners = [];
  const newOwner = async () => {
    const owner = new RedisQueue({ client: await redis.client(), ...options });
    owners.push(owner);
    return owner;
  };
  let owner = await newOwner();
  let standby = await newOwner();
  for (let f = 0; f < FRONTS; f++) {
    const front = new RedisQueue({ client: await redis.client(), ...options, owner: false });
    seen.push([]);
    expected.push([]);
    for (const kind of ['pair', 'propose', 'expire']) {
      front.on(kind, (mine, peer, info) => seen[f].push([kind, mine, peer, info]));
    }
    fronts.push(front);
  }
  // Ids of three families: numbers, the same as text or bigint, and names.
  const idOf = (key) => (key % 3 === 0 ? `player-${key}` : pick([key, String(key), BigInt(key)]));
  const newParticipant = (key) => {
    const range = int(-1, 12);
    return {
      id: idOf(key),
      score: int(0, 60),
      tags: [pick(TAGS)],
      blockedTags: random() < 0.2 ? [pick(TAGS)] : undefined,
      data: { key, range, lowerLimit: pick([undefined, 0, -Math.floor(range / 2), -range - 3]) },
    };
  };
  // Waits until every front has the events the model expects, then checks them.
  const checked = seen.map(() => 0);
  const settle = async (step) => {
    await until(() => seen.every((events, f) => events.length >= expected[f].length),
      () => `seed ${seed} step ${step}: events ${seen.map((e) => e.length)}, expected ${expected.map((e) => e.length)}`);
    for (let f = 0; f < FRONTS; f++) {
      assert.equal(seen[f].length, expected[f].length, `front ${f} at step ${step}`);
      for (; checked[f] < seen[f].length; checked[f]++) {
        const [kind, mine, peer, info] = seen[f][checked[f]];
        const [wanted, p, partner, gap] = expected[f][checked[f]];
        const what = `seed ${seed} step ${step} front ${f}: ${kind} of ${mine.data.key}`;
        assert.deepEqual([kind, mine], [wanted, p], `${what}, the model's ${wanted} of ${p.data.key}`);
        assert.deepEqual(peer, {
          id: typeof partner.id === 'bigint' ? String(partner.id) : partner.id,
          score: partner.score,
          tags: partner.tags,
          data: JSON.parse(JSON.stringify(partner.data)),
        }, what);
        assert.equal(info.gap, gap, what);
      }
    }
  };
  const someone = (list) => (list.length > 0 && random() < 0.8 ? pick(list).participant.data.key : int(1, 30));

  // Closed on a failure too: their timers would keep the test's process, and the suite, from ending.
  try {
    for (let step = 0; step < STEPS; step++) {
      const r = random();
      if (rejoins.length > 0 || (r < 0.45 && model.all.length < 40)) {
        const [f, key] = rejoins.shift() ?? [int(0, FRONTS - 1), int(1, 30)];
        const p = newParticipant(key);
        if (model.find(p.id) !== undefined) {
          await assert.rejects(fronts[f].join(p), { code: 'ERR_ALREADY_WAITING' });
          continue;
        }
        joinedBy.set(p, f);
        await fronts[f].join(p);
        counts.joined++;
        model.join(p, 0);
      } else if (r < 0.6) {
        const key = someone(model.all);
        const wanted = model.leave(idOf(key), 0);
        if (wanted) counts.left++;
        assert.equal(await pick(fronts).leave(idOf(key)), wanted, `leave ${key}`);
      } else if (acceptMs !== undefined && r < 0.85) {
        // An accept or decline from the process that joined the participant,
        // which knows the proposal, or from another.
        const key = someone(model.held);
        const held = model.find(idOf(key));
        const front = held !== undefined && random() < 0.8 ? fronts[joinedBy.get(held.participant)] : pick(fronts);
        const decline = random() < 0.3;
        const wanted = decline ? model.decline(idOf(key), 0) : model.accept(idOf(key));
        if (decline && wanted) counts.left++;
        assert.equal(await (decline ? front.decline(idOf(key)) : front.accept(idOf(key))), wanted,
          `${decline ? 'decline' : 'accept'} ${key}`);
      } else if (r < 0.88 && acceptMs === undefined) {
        // The owner hands over; the standby replays who is waiting.
        await owner.close();
        owner = standby;
        standby = await newOwner();
      } else if (r < 0.93) {
        const stats = await pick(fronts).stats();
        assert.deepEqual(
          { inCare: stats.waiting + stats.held, joined: stats.joined, paired: stats.paired, left: stats.left,
            expired: stats.expired, proposed: stats.proposed },
          { inCare: model.all.length, ...counts, expired: 0 },
          `seed ${seed} step ${step}`,
        );
      }
      // Both of a pairing are told before the next call, so that the ids the
      // model frees are free in Redis too.
      await settle(step);
    }
  } finally {
    for (const queue of [...owners, ...fronts]) await queue.close();
  }
  return owners.length - 2;
}

test('calls from three processes, across owner handoffs, agree with the model', needsRedis(), async (t) => {
  const redis = await startRedis();
  t.after(() => redis.stop());
  const variants = [
    { name: 'searcher window', options: {} },
    { name: 'mutual', options: { mutual: true } },
    // A handoff forgets the ready checks under way, so these variants keep one owner.
    { name: 'ready check', options: { acceptMs: 600000 } },
    { name: 'mutual, ready check', options: { mutual: true, acceptMs: 600000 } },
  ];
  for (const { name, options } of variants) {
    await t.test(name, async () => {
      let handoffs = 0;
      for (let seed = 1; seed <= SEEDS; seed++) handoffs += await runDifferential(redis, seed, options);
      if (options.acceptMs === undefined) assert.ok(handoffs > 3, `only ${handoffs} handoffs`);
    });
  }
});
