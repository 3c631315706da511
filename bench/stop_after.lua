-- wrk script: each wrk thread stops after `limit` responses (argument after "--", default
-- 10000), so that a slowed-down server (under a profiler) serves a fixed amount of work.
local limit, seen = 10000, 0

init = function(args)
  if args[1] then limit = tonumber(args[1]) end
end

response = function(status, headers, body)
  seen = seen + 1
  if seen >= limit then wrk.thread:stop() end
end
