--[[
  Removes processes that the owner found gone, with their tickets. Their
  outcome streams expire: a process that was only paused reads there what
  was decided for it before, when it comes back.

  KEYS[1] lease
  KEYS[2] alive
  KEYS[3...] the outcome stream and the tickets of each process removed

  ARGV[1] token
  ARGV[2] the outcome streams' time to live, ms
  ARGV[3...] the processes

  Returns 1.
]]
-- @include fence
for i = 3, #ARGV do redis.call('ZREM', KEYS[2], ARGV[i]) end
for i = 3, #KEYS, 2 do
  redis.call('PEXPIRE', KEYS[i], ARGV[2])
  redis.call('DEL', KEYS[i + 1])
end
return 1
