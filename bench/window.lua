-- Counts the replies that arrive while a window is open, for bench/run.py's system-call row:
--   wrk ... -s window.lua URL -- FLAG_FILE STATUS
-- The window is open while FLAG_FILE exists and is empty: run.py creates it empty once strace
-- is attached and writes a line into it just before strace detaches (both written by the
-- driver itself, so no process start delays either edge). Replies inside the window whose
-- status is not STATUS are counted apart. Stop wrk with SIGINT; done() then prints one line
-- for run.py.
local threads = {}

setup = function(thread)
  table.insert(threads, thread)
end

init = function(args)
  flag_file = args[1]
  wanted_status = tonumber(args[2])
  inside = 0
  unexpected = 0
end

response = function(status, headers, body)
  local flag = io.open(flag_file, "r")
  if flag then
    local closed = flag:read(1)
    flag:close()
    if closed then return end
    inside = inside + 1
    if status ~= wanted_status then unexpected = unexpected + 1 end
  end
end

done = function(summary, latency, requests)
  local replies, wrong = 0, 0
  for _, thread in ipairs(threads) do
    replies = replies + thread:get("inside")
    wrong = wrong + thread:get("unexpected")
  end
  local e = summary.errors
  io.write(string.format("WINDOW replies=%d unexpected=%d requests=%d errors=%d\n", replies,
    wrong, summary.requests, e.connect + e.read + e.write + e.status + e.timeout))
end
