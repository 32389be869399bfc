'use strict';

// The Lua scripts of RedisQueue. Each runs atomically in Redis. Those of the
// owner first check that the lease still holds its token, so an owner that
// was paused or cut off past its lease can neither read nor write.

const { createHash } = require('node:crypto');

// The owner's scripts take KEYS[1] the lease and ARGV[1] the owner's token;
// those that read or write the stream of joins and requests, KEYS[2].
const FENCE = `
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return redis.error_reply('PAIRLOT_LOST the lease has another owner') end
`;

const NOW = `
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
`;

const SOURCES = {
  // KEYS: lease, stream. ARGV: token, leaseMs. The time, or nil if the lease is held.
  acquire: `
if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return false end
pcall(redis.call, 'XGROUP', 'CREATE', KEYS[2], 'owner', '0', 'MKSTREAM')
return redis.call('TIME')`,

  // KEYS: lease. ARGV: token, leaseMs. The time, or nil if the token is not current.
  renew: `
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return redis.call('TIME')`,

  // KEYS: lease, handoff list. ARGV: token, leaseMs. Wakes one standby.
  release: `
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('RPUSH', KEYS[2], '1')
redis.call('PEXPIRE', KEYS[2], ARGV[2])
return 1`,

  // KEYS: lease, stream. ARGV: token, count, '>' for new entries or an id to
  // read again the owner's own entries after it. Entries, and the stream's
  // last id when there are none.
  read: `${FENCE}
local r = redis.call('XREADGROUP', 'GROUP', 'owner', ARGV[1], 'COUNT', ARGV[2], 'STREAMS', KEYS[2], ARGV[3])
if r and #r[1][2] > 0 then return {r[1][2], false} end
local last = redis.call('XREVRANGE', KEYS[2], '+', '-', 'COUNT', 1)
return {{}, last[1] and last[1][1] or '0-0'}`,

  // KEYS: lease, stream. ARGV: token, cursor, count. Takes over the pending
  // entries of earlier owners: {next cursor, entries}. At the end it drops the
  // consumers of earlier owners, which then hold nothing.
  claim: `${FENCE}
local r = redis.call('XAUTOCLAIM', KEYS[2], 'owner', ARGV[1], 0, ARGV[2], 'COUNT', ARGV[3])
if r[1] == '0-0' then
  for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', KEYS[2], 'owner')) do
    local name, pending
    for i = 1, #c, 2 do
      if c[i] == 'name' then name = c[i + 1] elseif c[i] == 'pending' then pending = c[i + 1] end
    end
    if name ~= ARGV[1] and pending == 0 then redis.call('XGROUP', 'DELCONSUMER', KEYS[2], 'owner', name) end
  end
end
return {r[1], r[2]}`,

  // KEYS: lease, stream, ids, counts, snapshot, commit stamp, then the
  // outcome streams. ARGV: token, commit number, snapshot or '', trim id or
  // '', then the acks, the ids to free (id and what its join kept), the
  // outcomes (key index, a JSON array of messages), and the counts paired,
  // expired, left, each list after its length. All of it or, on a repeat of
  // a commit already applied, none of it.
  commit: `${FENCE}
local stamp = ARGV[1] .. ':' .. ARGV[2]
if redis.call('GET', KEYS[6]) == stamp then return 0 end
redis.call('SET', KEYS[6], stamp)
local i = 5
local n = tonumber(ARGV[i])
for from = i + 1, i + n, 1000 do
  redis.call('XACK', KEYS[2], 'owner', unpack(ARGV, from, math.min(from + 999, i + n)))
end
i = i + n + 1
n = tonumber(ARGV[i])
for j = i + 1, i + 2 * n, 2 do
  if redis.call('HGET', KEYS[3], ARGV[j]) == ARGV[j + 1] then redis.call('HDEL', KEYS[3], ARGV[j]) end
end
i = i + 2 * n + 1
n = tonumber(ARGV[i])
for j = i + 1, i + 2 * n, 2 do
  redis.call('XADD', KEYS[tonumber(ARGV[j])], '*', 'm', ARGV[j + 1])
end
i = i + 2 * n + 1
for _, field in ipairs({'paired', 'expired', 'left', 'proposed'}) do
  if ARGV[i] ~= '0' then redis.call('HINCRBY', KEYS[4], field, ARGV[i]) end
  i = i + 1
end
if ARGV[3] ~= '' then redis.call('SET', KEYS[5], ARGV[3]) end
if ARGV[4] ~= '' then redis.call('XTRIM', KEYS[2], 'MINID', '~', ARGV[4]) end
return 1`,

  // KEYS: lease, stream, alive. ARGV: token, leaveAfterMs. {now, the
  // processes whose last heartbeat is leaveAfterMs old, all of them with
  // their last heartbeats, the stream's last id}.
  reap: `${FENCE}${NOW}
local last = redis.call('XREVRANGE', KEYS[2], '+', '-', 'COUNT', 1)
return {now, redis.call('ZRANGE', KEYS[3], '-inf', now - tonumber(ARGV[2]), 'BYSCORE'),
  redis.call('ZRANGE', KEYS[3], 0, -1, 'WITHSCORES'), last[1] and last[1][1] or '0-0'}`,

  // KEYS: lease, alive, then the outcome streams and tickets of the
  // processes removed. ARGV: token, then those processes.
  remove: `${FENCE}
for i = 2, #ARGV do redis.call('ZREM', KEYS[2], ARGV[i]) end
redis.call('DEL', unpack(KEYS, 3))
return 1`,

  // KEYS: alive. ARGV: member, 'register' or 'beat'. 0 when a beat finds the
  // process already removed.
  beat: `${NOW}
if ARGV[2] == 'beat' and not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return 0 end
redis.call('ZADD', KEYS[1], now, ARGV[1])
return 1`,

  // KEYS: alive, ids, stream, counts, this process's latest tickets. ARGV:
  // member, how many tickets to keep, then per join its canonical id, ticket
  // and message. Per join: its entry's id; 0 for a join sent again after it
  // was written (it may have had its outcome since); 'W' while the id waits
  // anywhere, which keeps neither entry nor ticket. The id is kept as
  // 'entry member ticket'.
  join: `
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return redis.error_reply('PAIRLOT_GONE') end
local results = {}
local joined = 0
for i = 3, #ARGV, 3 do
  local id, ticket = ARGV[i], ARGV[i + 1]
  if redis.call('ZADD', KEYS[5], 'NX', ticket, ticket) == 0 then
    results[#results + 1] = 0
  else
    local entry = redis.call('XADD', KEYS[3], '*', 'j', ARGV[i + 2])
    if redis.call('HSETNX', KEYS[2], id, entry .. ' ' .. ARGV[1] .. ' ' .. ticket) == 1 then
      joined = joined + 1
      results[#results + 1] = entry
    else
      redis.call('XDEL', KEYS[3], entry)
      redis.call('ZREM', KEYS[5], ticket)
      results[#results + 1] = 'W'
    end
  end
end
if joined > 0 then redis.call('HINCRBY', KEYS[4], 'joined', joined) end
local extra = redis.call('ZCARD', KEYS[5]) - tonumber(ARGV[2])
if extra > 0 then redis.call('ZREMRANGEBYRANK', KEYS[5], 0, extra - 1) end
return results`,

  // KEYS: alive, ids, stream. ARGV: member, canonical id, message. 0, and
  // nothing written, when the id waits nowhere.
  request: `
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return redis.error_reply('PAIRLOT_GONE') end
if redis.call('HEXISTS', KEYS[2], ARGV[2]) == 0 then return 0 end
redis.call('XADD', KEYS[3], '*', 'r', ARGV[3])
return 1`,

  // KEYS: alive, stream, this process's outcome stream, its tickets. ARGV:
  // member, message, ms. A process that closes: it is no longer alive, so a
  // new owner drops its participants unseen, and the owner is asked, behind
  // all it sent before, to remove them now. Its keys expire after ms in case
  // it never deletes them.
  bye: `
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return redis.error_reply('PAIRLOT_GONE') end
redis.call('ZREM', KEYS[1], ARGV[1])
redis.call('XADD', KEYS[2], '*', 'r', ARGV[2])
redis.call('PEXPIRE', KEYS[3], ARGV[3])
redis.call('PEXPIRE', KEYS[4], ARGV[3])
return 1`,

  // KEYS: lease, an outcome stream. {1 if an owner holds the lease, the
  // stream's last id}.
  owned: `
local last = redis.call('XREVRANGE', KEYS[2], '+', '-', 'COUNT', 1)
return {redis.call('EXISTS', KEYS[1]), last[1] and last[1][1] or '0-0'}`,

  // KEYS: counts, ids, snapshot, alive. {now, counts, waiting, snapshot, processes}.
  stats: `${NOW}
return {now, redis.call('HGETALL', KEYS[1]), redis.call('HLEN', KEYS[2]),
  redis.call('GET', KEYS[3]) or '', redis.call('ZCARD', KEYS[4])}`,
};

const SCRIPTS = Object.fromEntries(Object.entries(SOURCES).map(([name, text]) => [
  name, { text, sha: createHash('sha1').update(text).digest('hex') },
]));

module.exports = { SCRIPTS };
