--[[
  A process's heartbeat, or its registration as a new process.

  KEYS[1] alive

  ARGV[1] member
  ARGV[2] 'register' or 'beat'

  Returns 1, or 0 when a beat finds the process removed.
]]
-- @include now
if ARGV[2] == 'beat' and not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return 0 end
redis.call('ZADD', KEYS[1], now, ARGV[1])
return 1
