-- Random 64 KiB byte ranges of one file: wrk ... -s ranges.lua URL -- FILE_SIZE
dofile(debug.getinfo(1, "S").source:sub(2):match("(.*/)") .. "report.lua")

local kRangeLength = 65536
local file_size = 0

init = function(args)
  file_size = tonumber(args[1])
  -- Each wrk thread has a Lua state of its own: seed each differently.
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000003)
end

request = function()
  local first = math.random(0, file_size - kRangeLength)
  return wrk.format(nil, nil, { Range = "bytes=" .. first .. "-" .. (first + kRangeLength - 1) })
end
