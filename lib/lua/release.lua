--[[
  Gives the lease up and wakes one standby.

  KEYS[1] lease
  KEYS[2] handoff list

  ARGV[1] token
  ARGV[2] leaseMs, the handoff's time to live

  Returns 1, or 0 when the lease does not hold the token.
]]
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('RPUSH', KEYS[2], '1')
redis.call('PEXPIRE', KEYS[2], ARGV[2])
return 1
