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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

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

# "rps p99_ms" of one wrk run; wrk's error lines go to standard error.
measure() {
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" >"$work/wrk.txt"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v=v*1000}; printf "%.2f", v}' "$work/wrk.txt")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/wrk.txt")
  [ -z "$errors" ] || echo "  $*: $errors" >&2
  echo "$rps $p99"
}

# One short round first, so both measured runs find warm caches.
wrk -t"$threads" -c"$connections" -d2s -s "$here/lookup.lua" "http://127.0.0.1:$connector_port" >/dev/null
read -r lookup lookup_p99 < <(measure -s "$here/lookup.lua" "http://127.0.0.1:$connector_port")
read -r trivial trivial_p99 < <(measure "http://127.0.0.1:$trivial_port/bench")
ratio=$(awk -v a="$lookup" -v b="$trivial" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')

printf '%-28s %12s %10s\n' route "requests/s" "p99 ms"
printf '%-28s %12s %10s\n' "GET /api/product (lookup)" "$lookup" "$lookup_p99"
printf '%-28s %12s %10s\n' "GET /bench (trivial)" "$trivial" "$trivial_p99"
printf 'ratio %s (target >= 0.70), lookup p99 %s ms (target < 5 ms)\n' "$ratio" "$lookup_p99"
