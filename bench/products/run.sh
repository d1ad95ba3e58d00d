#!/usr/bin/env bash
# The connector's CC600 price lookup under load beside the trivial route of the same server core:
#   bench/products/run.sh <build folder> [seconds per run]
# The real scanlume-connector serves a DataHub catalog of BENCH_PRODUCTS (100,000) products;
# wrk drives GET /api/product/<random barcode> with the terminal's token from 24 keep-alive
# connections (the connector's limit per client address) on loopback, then the same against
# bench_http_server's trivial route. Targets: at least 0.7 of the trivial route's requests/s,
# p99 under 5 ms.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
threads=${HTTP_BENCH_THREADS:-4}
connections=24
export BENCH_PRODUCTS=${BENCH_PRODUCTS:-100000}

command -v wrk >/dev/null 2>&1 || {
  echo "wrk is missing: scripts/setup installs it" >&2
  exit 1
}

source "$here/../load_lib.sh"

echo "preparing $BENCH_PRODUCTS products..."
BENCH_TOKEN=$("$build/bench/bench_products" --prepare "$work/data" "$BENCH_PRODUCTS")
export BENCH_TOKEN

connector_port=$(free_port)
SCANLUME_CONNECTOR_DATA="$work/data" SCANLUME_CONNECTOR_LISTEN="127.0.0.1:$connector_port" \
  "$build/bin/scanlume-connector" 2>"$work/connector.log" &
pids+=($!)
trivial_port=$(free_port)
"$build/bench/bench_http_server" "$trivial_port" "$threads" 2>"$work/trivial.log" &
pids+=($!)
wait_port "$connector_port"
wait_port "$trivial_port"

# One short round first, so both measured runs find warm caches.
wrk -t"$threads" -c"$connections" -d2s -s "$here/lookup.lua" "http://127.0.0.1:$connector_port" >/dev/null
read -r lookup lookup_p99 < <(measure -c"$connections" -s "$here/lookup.lua" "http://127.0.0.1:$connector_port")
read -r trivial trivial_p99 < <(measure -c"$connections" "http://127.0.0.1:$trivial_port/bench")
ratio=$(awk -v a="$lookup" -v b="$trivial" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')

printf '%-28s %12s %10s\n' route "requests/s" "p99 ms"
printf '%-28s %12s %10s\n' "GET /api/product (lookup)" "$lookup" "$lookup_p99"
printf '%-28s %12s %10s\n' "GET /bench (trivial)" "$trivial" "$trivial_p99"
printf 'ratio %s (target >= 0.70), lookup p99 %s ms (target < 5 ms)\n' "$ratio" "$lookup_p99"
