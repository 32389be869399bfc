--[[
  Removes processes that the owner found gone, with their outcome streams
  and tickets.

  KEYS[1] lease
  KEYS[2] alive
  KEYS[3...] the outcome stream and the tickets of each process removed

  ARGV[1] token
  ARGV[2...] the processes

  Returns 1.
]]
-- @include fence
for i = 2, #ARGV do redis.call('ZREM', KEYS[2], ARGV[i]) end
redis.call('DEL', unpack(KEYS, 3))
return 1
