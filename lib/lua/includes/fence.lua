-- An owner's script goes no further unless the lease (KEYS[1]) still holds
-- its token (ARGV[1]): an owner paused or cut off past its lease changes
-- nothing.
if redis.call('GET', KEYS[1]) ~= ARGV[1] then
  return redis.error_reply('PAIRLOT_LOST the lease has another owner')
end
