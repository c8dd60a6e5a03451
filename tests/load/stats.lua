-- Counts answers by kind across wrk's threads and prints one RESULT line.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) s5xx = 0; other = 0 end
function response(status, headers, body)
  if status >= 500 then s5xx = s5xx + 1 elseif status ~= 200 then other = other + 1 end
end
function done(summary, latency, requests)
  local a, b = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("s5xx"); b = b + t:get("other") end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d rps=%.0f socket_errors=%d 5xx=%d other_non200=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
    summary.requests, summary.requests / (summary.duration / 1e6), e.connect + e.read + e.write + e.timeout,
    a, b, latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
