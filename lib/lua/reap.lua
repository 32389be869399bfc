--[[
  The owner's look at the processes' heartbeats. When no process has beaten
  for a while, Redis is refusing the heartbeats (out of memory, say), not
  every process dead: their clock stops there, and nobody is removed for it.

  KEYS[1] lease
  KEYS[2] stream
  KEYS[3] alive

  ARGV[1] token
  ARGV[2] leaveAfterMs
  ARGV[3] how old the latest heartbeat may be for the clock to run, ms

  Returns {the time the heartbeats are judged at, Redis's now unless they
  stopped; the processes whose last heartbeat is leaveAfterMs older; all of
  them, each followed by its last heartbeat; the stream's last id}.
]]
-- @include fence
-- @include now
-- @include last-id
local beats = redis.call('ZRANGE', KEYS[3], 0, -1, 'WITHSCORES')
local asOf = now
if #beats > 0 then asOf = math.min(now, tonumber(beats[#beats]) + tonumber(ARGV[3])) end
return {asOf, redis.call('ZRANGE', KEYS[3], '-inf', asOf - tonumber(ARGV[2]), 'BYSCORE'), beats, lastId(KEYS[2])}
