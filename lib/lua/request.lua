--[[
  Writes a leave, accept or decline for the owner, when the id waits or is
  held anywhere.

  KEYS[1] alive
  KEYS[2] ids
  KEYS[3] stream

  ARGV[1] member
  ARGV[2] canonical id
  ARGV[3] the request's text

  Returns 1, or 0 with nothing written when the id waits nowhere. Fails with
  PAIRLOT_GONE when the process was removed.
]]
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return redis.error_reply('PAIRLOT_GONE') end
if redis.call('HEXISTS', KEYS[2], ARGV[2]) == 0 then return 0 end
redis.call('XADD', KEYS[3], '*', 'r', ARGV[3])
return 1
