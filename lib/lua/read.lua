--[[
  The owner's read of the stream through the consumer group.

  KEYS[1] lease
  KEYS[2] stream

  ARGV[1] token, also the owner's consumer name
  ARGV[2] count
  ARGV[3] '>' for new entries, or an id: the owner's own pending entries
          after it, read again

  Returns {entries, false}, or {{}, the stream's last id} when there are none.
]]
-- @include fence
-- @include last-id
local r = redis.call('XREADGROUP', 'GROUP', 'owner', ARGV[1], 'COUNT', ARGV[2], 'STREAMS', KEYS[2], ARGV[3])
if r and #r[1][2] > 0 then return {r[1][2], false} end
return {{}, lastId(KEYS[2])}
