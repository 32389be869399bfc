--[[
  Extends the lease of its owner.

  KEYS[1] lease

  ARGV[1] token
  ARGV[2] leaseMs

  Returns Redis's TIME, or nil when the lease does not hold the token.
]]
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return redis.call('TIME')
