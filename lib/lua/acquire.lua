--[[
  Takes the lease when nobody holds it, and makes the owners' consumer group
  of the stream if there is none.

  KEYS[1] lease
  KEYS[2] stream

  ARGV[1] token
  ARGV[2] leaseMs

  Returns Redis's TIME, or nil when the lease is held.
]]
if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return false end
pcall(redis.call, 'XGROUP', 'CREATE', KEYS[2], 'owner', '0', 'MKSTREAM')
return redis.call('TIME')
