--[[
  Writes a process's joins. A join's id is kept in the ids hash as 'entry
  member ticket' while it waits or is held anywhere.

  KEYS[1] alive
  KEYS[2] ids
  KEYS[3] stream
  KEYS[4] counts
  KEYS[5] this process's latest tickets

  ARGV[1] member
  ARGV[2] how many tickets to keep
  ARGV[3...] per join: its canonical id; its ticket; what hold it may take
             over: '' none, '*' any (a move), or for a join again of a
             process removed ' member ticket' of its earlier write; its
             entry's text

  Returns per join its entry's id; 0 for a join sent again after it was
  written (it may have had its outcome since); 'W' while the id waits
  anywhere else, which keeps neither entry nor ticket. Fails with
  PAIRLOT_GONE when the process was removed.
]]
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return redis.error_reply('PAIRLOT_GONE') end
local results = {}
local joined = 0
for i = 3, #ARGV, 4 do
  local id, ticket, replaces = ARGV[i], ARGV[i + 1], ARGV[i + 2]
  if redis.call('ZADD', KEYS[5], 'NX', ticket, ticket) == 0 then
    results[#results + 1] = 0
  else
    local entry = redis.call('XADD', KEYS[3], '*', 'j', ARGV[i + 3])
    local held = redis.call('HGET', KEYS[2], id)
    if held and (replaces == '*' or (replaces ~= '' and string.sub(held, -#replaces) == replaces)) then
      held = false
    end
    if not held then
      redis.call('HSET', KEYS[2], id, entry .. ' ' .. ARGV[1] .. ' ' .. ticket)
      joined = joined + 1
      results[#results + 1] = entry
    else
      redis.call('XDEL', KEYS[3], entry)
      redis.call('ZREM', KEYS[5], ticket)
      results[#results + 1] = 'W'
    end
  end
end
if joined > 0 then redis.call('HINCRBY', KEYS[4], 'joined', joined) end
local extra = redis.call('ZCARD', KEYS[5]) - tonumber(ARGV[2])
if extra > 0 then redis.call('ZREMRANGEBYRANK', KEYS[5], 0, extra - 1) end
return results
