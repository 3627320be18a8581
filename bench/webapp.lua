-- The web application set, round-robin: wrk ... -s webapp.lua URL -- PATH_LIST_FILE
-- (one request path a line).
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "report.lua")

local paths = {}
local next_path = 0

init = function(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = line end
end

request = function()
  next_path = next_path % #paths + 1
  return wrk.format(nil, paths[next_path])
end
