--[[
  Whether an owner holds the lease, and how far a process's outcomes go.

  KEYS[1] lease
  KEYS[2] the process's outcome stream

  Returns {1 when an owner holds the lease, else 0; the stream's last id}.
]]
-- @include last-id
return {redis.call('EXISTS', KEYS[1]), lastId(KEYS[2])}
