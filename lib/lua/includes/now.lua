-- Redis's clock in milliseconds, the clock of the stream's entry ids.
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
