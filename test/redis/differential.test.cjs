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
const { ModelQueue } = require('../js/queue-model.cjs');
const { startRedis, needsRedis } = require('./server.cjs');
const { until } = require('./wait.cjs');

const SEEDS = 6;
const STEPS = 250;
const FRONTS = 3;
const TAGS = ['eu', 'na', 'voice'];

async function runDifferential(redis, seed, mutual) {
  const { random } = seededRandom(seed);
  const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
  const pick = (list) => list[int(0, list.length - 1)];
  const name = `differential-${seed}-${mutual}`;
  const window = (waitedMs, p) => ({ range: p.data.range, lowerLimit: p.data.lowerLimit });
  const options = { name, window, mutual, sweepIntervalMs: 0, leaseMs: 1000 };
  const model = new ModelQueue({ window, mutual });
  const owners = [];
  const newOwner = async () => {
    const owner = new RedisQueue({ client: await redis.client(), ...options });
    owners.push(owner);
    return owner;
  };
  let owner = await newOwner();
  let standby = await newOwner();
  const fronts = [];
  const seen = []; // per front, its events as [kind, mine, peer, info]
  for (let f = 0; f < FRONTS; f++) {
    const front = new RedisQueue({ client: await redis.client(), ...options, owner: false });
    seen.push([]);
    front.on('pair', (mine, peer, info) => seen[f].push(['pair', mine, peer, info]));
    front.on('expire', (mine, reason) => seen[f].push(['expire', mine, reason]));
    fronts.push(front);
  }
  const joinedBy = new Map(); // participant -> its front
  const newParticipant = (n) => {
    const range = int(-1, 12);
    return {
      id: pick([n, String(n), BigInt(n), `00${n}`]),
      score: int(0, 60),
      tags: [pick(TAGS)],
      blockedTags: random() < 0.2 ? [pick(TAGS)] : undefined,
      data: { n, range, lowerLimit: pick([undefined, 0, -Math.floor(range / 2), -range - 3]) },
    };
  };
  const expected = Array.from({ length: FRONTS }, () => []);
  const counts = { joined: 0, paired: 0, left: 0 };
  const rejoins = [];

  for (let step = 0; step < STEPS; step++) {
    const r = random();
    if (rejoins.length > 0 || (r < 0.5 && model.waiting.length < 40)) {
      const [f, n] = rejoins.shift() ?? [int(0, FRONTS - 1), int(1, 30)];
      const p = newParticipant(n);
      if (model.waiting.some((s) => s.id === BigInt(n))) {
        await assert.rejects(fronts[f].join(p), { code: 'ERR_ALREADY_WAITING' });
        continue;
      }
      joinedBy.set(p, f);
      await fronts[f].join(p);
      counts.joined++;
      const partner = model.join(p, 0);
      if (partner !== null) {
        counts.paired += 2;
        expected[f].push(['pair', p, partner]);
        expected[joinedBy.get(partner)].push(['pair', partner, p]);
        // Some of those paired join again from the same process.
        for (const q of [p, partner]) if (random() < 0.3) rejoins.push([joinedBy.get(q), q.data.n]);
      }
      // Both of a pairing are told before the next call, so that the ids the
      // model frees are free in Redis too.
      await until(() => seen.every((events, i) => events.length === expected[i].length),
        () => `seed ${seed} step ${step}: events ${seen.map((e) => e.length)}, expected ${expected.map((e) => e.length)}`);
    } else if (r < 0.75) {
      const n = model.waiting.length > 0 && random() < 0.8 ? pick(model.waiting).id : BigInt(int(1, 30));
      const wanted = model.leave(n);
      if (wanted) counts.left++;
      assert.equal(await pick(fronts).leave(pick([Number(n), String(n), n])), wanted, `leave ${n}`);
    } else if (r < 0.78) {
      // The owner hands over; the standby replays who is waiting.
      await owner.close();
      owner = standby;
      standby = await newOwner();
    } else if (r < 0.85) {
      const stats = await pick(fronts).stats();
      assert.deepEqual(
        { waiting: stats.waiting, joined: stats.joined, paired: stats.paired, left: stats.left, expired: stats.expired },
        { waiting: model.waiting.length, ...counts, expired: 0 },
      );
    }
  }
  for (let f = 0; f < FRONTS; f++) {
    assert.equal(seen[f].length, expected[f].length);
    seen[f].forEach(([kind, mine, peer, info], i) => {
      const [, p, partner] = expected[f][i];
      assert.equal(kind, 'pair');
      assert.equal(mine, p, `front ${f}, event ${i}: participant ${mine.data.n}, model ${p.data.n}`);
      assert.deepEqual(peer, {
        id: typeof partner.id === 'bigint' ? String(partner.id) : partner.id,
        score: partner.score,
        tags: partner.tags,
        data: JSON.parse(JSON.stringify(partner.data)),
      });
      assert.equal(info.gap, Math.abs(p.score - partner.score));
    });
  }
  for (const queue of [...owners, ...fronts]) {
    await queue.close();
  }
  return owners.length;
}

test('joins and leaves from three processes, across owner handoffs, agree with the model', needsRedis(), async (t) => {
  const redis = await startRedis();
  t.after(() => redis.stop());
  let handoffs = 0;
  for (const mutual of [false, true]) {
    for (let seed = 1; seed <= SEEDS; seed++) handoffs += (await runDifferential(redis, seed, mutual)) - 2;
  }
  assert.ok(handoffs > 3, `only ${handoffs} handoffs`);
});
