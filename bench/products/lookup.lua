-- Random barcodes of the catalog bench_products --prepare made ("2" and 12 digits):
-- GET /api/product/<barcode> with its terminal's token, or, when BENCH_PATH is set, that path
-- (a format with one %012d for the 12 digits) without a token.
local count = tonumber(os.getenv("BENCH_PRODUCTS") or "100000")
local format = os.getenv("BENCH_PATH")
local headers = {}
if not format then
  format = "/api/product/2%012d"
  headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
end

-- Each wrk thread has its own Lua state: seed each one differently.
setup = function(thread)
  thread:set("seed", math.random(1, 1000000000))
end

init = function()
  math.randomseed((seed or 1) + os.time())
end

request = function()
  return wrk.format("GET", string.format(format, math.random(0, count - 1)), headers)
end
