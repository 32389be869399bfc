--[[
  A process that closes. It is no longer alive, so a new owner drops its
  participants unseen, and the owner is asked, behind all it sent before, to
  remove them now. Its keys expire in case it never deletes them.

  KEYS[1] alive
  KEYS[2] stream
  KEYS[3] this process's outcome stream
  KEYS[4] this process's tickets

  ARGV[1] member
  ARGV[2] the goodbye's text
  ARGV[3] the keys' time to live, ms

  Returns 1. Fails with PAIRLOT_GONE when the process was removed.
]]
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return redis.error_reply('PAIRLOT_GONE') end
redis.call('ZREM', KEYS[1], ARGV[1])
redis.call('XADD', KEYS[2], '*', 'r', ARGV[2])
redis.call('PEXPIRE', KEYS[3], ARGV[3])
redis.call('PEXPIRE', KEYS[4], ARGV[3])
return 1
