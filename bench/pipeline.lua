-- wrk script: each write carries 16 GET requests back to back (HTTP/1.1 pipelining); wrk counts
-- every response. The paths differ so that every response is its own.
local depth = 16

init = function(args)
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format("GET", "/pipelined/" .. i)
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
