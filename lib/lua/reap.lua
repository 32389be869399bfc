--[[
  The owner's look at the processes' heartbeats.

  KEYS[1] lease
  KEYS[2] stream
  KEYS[3] alive

  ARGV[1] token
  ARGV[2] leaveAfterMs

  Returns {now; the processes whose last heartbeat is leaveAfterMs old; all
  of them, each followed by its last heartbeat; the stream's last id}.
]]
-- @include fence
-- @include now
-- @include last-id
return {now, redis.call('ZRANGE', KEYS[3], '-inf', now - tonumber(ARGV[2]), 'BYSCORE'),
  redis.call('ZRANGE', KEYS[3], 0, -1, 'WITHSCORES'), lastId(KEYS[2])}
