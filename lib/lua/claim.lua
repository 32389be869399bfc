--[[
  Takes over the pending entries of earlier owners, in stream order. At the
  end it drops the consumers of earlier owners, which then hold nothing.

  KEYS[1] lease
  KEYS[2] stream

  ARGV[1] token, also the owner's consumer name
  ARGV[2] cursor, '0-0' at the start
  ARGV[3] count

  Returns {the next cursor, '0-0' at the end; the entries}.
]]
-- @include fence
local r = redis.call('XAUTOCLAIM', KEYS[2], 'owner', ARGV[1], 0, ARGV[2], 'COUNT', ARGV[3])
if r[1] == '0-0' then
  for _, c in ipairs(redis.call('XINFO', 'CONSUMERS', KEYS[2], 'owner')) do
    local name, pending
    for i = 1, #c, 2 do
      if c[i] == 'name' then name = c[i + 1] elseif c[i] == 'pending' then pending = c[i + 1] end
    end
    if name ~= ARGV[1] and pending == 0 then redis.call('XGROUP', 'DELCONSUMER', KEYS[2], 'owner', name) end
  end
end
return {r[1], r[2]}
