--[[
  Writes what the owner decided: all of it, or, on a repeat of a commit
  already applied, none of it.

  KEYS[1] lease
  KEYS[2] stream
  KEYS[3] ids
  KEYS[4] counts
  KEYS[5] snapshot
  KEYS[6] commit stamp
  KEYS[7...] the outcome streams written to

  ARGV[1] token
  ARGV[2] commit number
  ARGV[3] snapshot, or '' to keep the last one
  ARGV[4] the id before which the stream is trimmed, or ''
  then each list after its length:
    the entries to acknowledge;
    the ids to free, each with what the ids hash must still hold for it
      ('entry member ticket'), since the id may have joined again since;
    the outcomes, each the index in KEYS of its stream and a JSON array of
      messages;
    the counts, each a field of KEYS[4] and the number to add to it.

  Returns 1, or 0 for a repeat.
]]
-- @include fence
local stamp = ARGV[1] .. ':' .. ARGV[2]
if redis.call('GET', KEYS[6]) == stamp then return 0 end
redis.call('SET', KEYS[6], stamp)
local i = 5
local n = tonumber(ARGV[i])
for from = i + 1, i + n, 1000 do
  redis.call('XACK', KEYS[2], 'owner', unpack(ARGV, from, math.min(from + 999, i + n)))
end
i = i + n + 1
n = tonumber(ARGV[i])
for j = i + 1, i + 2 * n, 2 do
  if redis.call('HGET', KEYS[3], ARGV[j]) == ARGV[j + 1] then redis.call('HDEL', KEYS[3], ARGV[j]) end
end
i = i + 2 * n + 1
n = tonumber(ARGV[i])
for j = i + 1, i + 2 * n, 2 do
  redis.call('XADD', KEYS[tonumber(ARGV[j])], '*', 'm', ARGV[j + 1])
end
i = i + 2 * n + 1
n = tonumber(ARGV[i])
for j = i + 1, i + 2 * n, 2 do
  redis.call('HINCRBY', KEYS[4], ARGV[j], ARGV[j + 1])
end
if ARGV[3] ~= '' then redis.call('SET', KEYS[5], ARGV[3]) end
if ARGV[4] ~= '' then redis.call('XTRIM', KEYS[2], 'MINID', '~', ARGV[4]) end
return 1
