-- Random barcodes of the catalog bench_products --prepare made, with its terminal's token.
local count = tonumber(os.getenv("BENCH_PRODUCTS") or "100000")
local headers = {["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")}

-- Each wrk thread has its own Lua state: seed each one differently.
setup = function(thread)
  thread:set("seed", math.random(1, 1000000000))
end

init = function()
  math.randomseed((seed or 1) + os.time())
end

request = function()
  local path = string.format("/api/product/2%012d", math.random(0, count - 1))
  return wrk.format("GET", path, headers)
end
