--[[
  The queue's counts, as any process reads them.

  KEYS[1] counts
  KEYS[2] ids
  KEYS[3] snapshot
  KEYS[4] alive

  Returns {now; the counts, each field followed by its value; how many ids
  wait or are held; the snapshot, or ''; how many processes are alive}.
]]
-- @include now
return {now, redis.call('HGETALL', KEYS[1]), redis.call('HLEN', KEYS[2]),
  redis.call('GET', KEYS[3]) or '', redis.call('ZCARD', KEYS[4])}
