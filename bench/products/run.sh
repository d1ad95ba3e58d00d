#!/usr/bin/env bash
# The connector's CC600 price lookup under load, beside the trivial route of the same server core
# and beside a reference script (reference_server.py: one process, one SELECT per barcode) that
# answers the same lookup from the same catalog file:
#   bench/products/run.sh <build folder> [seconds per run] [lookup|growth]
# lookup (default): the real scanlume-connector serves a DataHub catalog of BENCH_PRODUCTS
#   (100,000) products; wrk drives GET /api/product/<random barcode> with the terminal's token
#   from 24 keep-alive connections (the connector's limit per client address) on loopback, then
#   the same against the trivial route and the script. CPU per request is the user and system
#   time of all the server's threads over the run divided by the requests answered. The catalog
#   query alone is timed in process on the same file (bench_products --query), and inside the
#   trivial route of the same server (bench_http_server with the catalog file), which tells the
#   lookup route's own work from what the query costs between network calls. BENCH_CATALOG=synced
#   puts the products in the synced catalog instead (HTTP_DB, as the sync worker leaves it, the
#   DataHub catalog empty): every lookup is then a DataHub miss and a synced-catalog hit. Targets:
#   CPU per lookup within 1.15 x (trivial route + query) and at most 0.5 of the script's, at least
#   0.7 of the trivial route's requests/s, p99 under 5 ms.
# growth: 100,000 and then 1,000,000 products, each served by a freshly started connector: the
#   rate in the first 10 s after the start, the rate after warm-up, VmRSS and PSS; the script's
#   rate after warm-up on the same files is the plain SQLite reader's. Targets: 1,000,000 at
#   least 0.9 of the 100,000 rate after warm-up and 0.7 in the first 10 s; VmRSS within 1.5 x PSS.
# cold: BENCH_PRODUCTS (1,000,000) products in the DataHub catalog, dropped from the page cache,
#   and the connector started on them with lookups from the moment its port opens
#   (cold_start.py). Targets: no lookup fails; the first answer's time is reported.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
topic=${3:-lookup}
here=$(cd "$(dirname "$0")" && pwd)
threads=${HTTP_BENCH_THREADS:-4}
connections=24

command -v wrk >/dev/null 2>&1 || {
  echo "wrk is missing: scripts/setup installs it" >&2
  exit 1
}

source "$here/../load_lib.sh"

# prepare N: a data folder with N products in $work/data-N, as a connector leaves it once it has
# started on it (settle); sets BENCH_TOKEN.
prepare() {
  echo "preparing $1 products..."
  BENCH_TOKEN=$("$build/bench/bench_products" --prepare "$work/data-$1" "$1" "${BENCH_CATALOG:-datahub}")
  export BENCH_TOKEN
  settle "$1"
}

# settle N: the first start on a new data folder does once-only work (the store gateway checks
# the price slots and queues the whole catalog for the central service: seconds of CPU at
# 100,000 products), which is no part of a lookup's cost. One connector is run on the folder
# until a second passes in which it uses at most 5% of a core, so that the measured ones start
# as after any restart.
settle() {
  start_connector "$1"
  local before after waited=0
  after=$(cpu_ticks "$server_pid")
  before=$((after - 100))
  while [ $((after - before)) -gt $(($(getconf CLK_TCK) / 20)) ] && [ "$waited" -lt 600 ]; do
    sleep 1
    waited=$((waited + 1))
    before=$after
    after=$(cpu_ticks "$server_pid")
  done
  echo "  the first start's own work took ${waited} s"
  stop_server
}

# start_connector N / start_reference N: serve $work/data-N; set server_pid and server_port.
start_connector() {
  server_port=$(free_port)
  SCANLUME_CONNECTOR_DATA="$work/data-$1" SCANLUME_CONNECTOR_LISTEN="127.0.0.1:$server_port" SCANLUME_CONNECTOR_DISCOVERY_PORT=0 \
    "$build/bin/scanlume-connector" 2>>"$work/connector.log" &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$server_port"
}
start_reference() {
  server_port=$(free_port)
  python3 "$here/reference_server.py" "$work/data-$1" "$server_port" 2>>"$work/reference.log" &
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$server_port"
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
}

lookups() { measure_cpu "$server_pid" -c"$connections" -s "$here/lookup.lua" "http://127.0.0.1:$server_port"; }
warm_up() { warm_up_at "$server_port"; }
warm_up_at() { wrk -t"$threads" -c"$connections" -d2s -s "$here/lookup.lua" "http://127.0.0.1:$1" >/dev/null; }
stop_trivial() {
  kill "$trivial_pid"
  wait "$trivial_pid" 2>/dev/null || true
}
# catalog_file N: the catalog file the lookups of $work/data-N answer from.
catalog_file() {
  if [ "${BENCH_CATALOG:-datahub}" = synced ]; then
    echo "$work/data-$1/HTTP_DB/catalog.sqlite3"
  else
    echo "$work/data-$1/DataHub/catalog.db"
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/$3"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "$topic" = lookup ]; then
  products=${BENCH_PRODUCTS:-100000}
  export BENCH_PRODUCTS=$products
  prepare "$products"
  # One short round first, so each measured run finds warm caches.
  start_connector "$products"
  warm_up
  read -r lookup lookup_p99 lookup_cpu < <(lookups)
  stop_server
  start_reference "$products"
  warm_up
  read -r script script_p99 script_cpu < <(lookups)
  stop_server
  trivial_port=$(free_port)
  # The trivial route on the connector's own server options, I/O threads included, so that the
  # floor pays the same hand-offs and wake-ups as the lookup it is set against.
  "$build/bench/bench_http_server" "$trivial_port" 2>"$work/trivial.log" &
  trivial_pid=$!
  pids+=("$trivial_pid")
  wait_port "$trivial_port"
  read -r trivial trivial_p99 trivial_cpu < <(measure_cpu "$trivial_pid" -c"$connections" "http://127.0.0.1:$trivial_port/bench")
  stop_trivial
  # The same server with the catalog query inside the route: what the server's own share of a
  # lookup costs, the query's memory fetched between network calls included, without the lookup
  # route's token check and reply.
  "$build/bench/bench_http_server" "$trivial_port" 0 "$(catalog_file "$products")" 2>"$work/trivial.log" &
  trivial_pid=$!
  pids+=("$trivial_pid")
  wait_port "$trivial_port"
  BENCH_PATH="/bench/product/2%012d" warm_up_at "$trivial_port"
  read -r inner inner_p99 inner_cpu < <(BENCH_PATH="/bench/product/2%012d" measure_cpu "$trivial_pid" \
    -c"$connections" -s "$here/lookup.lua" "http://127.0.0.1:$trivial_port")
  stop_trivial
  query_cpu=$("$build/bench/bench_products" --query "$work/data-$products" "$products" "${BENCH_CATALOG:-datahub}")
  floor=$(awk -v a="$trivial_cpu" -v b="$query_cpu" 'BEGIN {printf "%.1f", a + b}')

  echo "catalog: ${BENCH_CATALOG:-datahub}"
  printf '%-32s %12s %10s %14s\n' "route ($products products)" "requests/s" "p99 ms" "CPU us/request"
  printf '%-32s %12s %10s %14s\n' "connector GET /api/product" "$lookup" "$lookup_p99" "$lookup_cpu"
  printf '%-32s %12s %10s %14s\n' "reference script, same lookup" "$script" "$script_p99" "$script_cpu"
  printf '%-32s %12s %10s %14s\n' "trivial route GET /bench" "$trivial" "$trivial_p99" "$trivial_cpu"
  printf '%-32s %12s %10s %14s\n' "trivial route + query inside" "$inner" "$inner_p99" "$inner_cpu"
  printf '%-32s %12s %10s %14s\n' "catalog query alone, in process" "" "" "$query_cpu"
  printf 'CPU per lookup %s of trivial route + query = %s us (target <= 1.15)\n' "$(ratio "$lookup_cpu" "$floor")" "$floor"
  printf 'CPU per lookup %s of the trivial route with the query inside (the lookup route'"'"'s own work)\n' "$(ratio "$lookup_cpu" "$inner_cpu")"
  printf 'CPU per lookup %s of the script'"'"'s (target <= 0.50)\n' "$(ratio "$lookup_cpu" "$script_cpu")"
  printf 'throughput %s of the trivial route (target >= 0.70)\n' "$(ratio "$lookup" "$trivial")"
  printf 'lookup p99 %s ms (target < 5 ms)\n' "$lookup_p99"
fi

if [ "$topic" = cold ]; then
  products=${BENCH_PRODUCTS:-1000000}
  export BENCH_PRODUCTS=$products
  prepare "$products"
  python3 "$here/cold_start.py" "$build/bin/scanlume-connector" "$work/data-$products" \
    "$BENCH_TOKEN" "$products" "${seconds}"
fi

if [ "$topic" = growth ]; then
  printf '%-10s %14s %14s %14s %10s %10s %14s\n' products "first 10 s/s" "warm req/s" \
    "script req/s" "VmRSS MiB" "PSS MiB" "VmRSS/PSS"
  declare -A early warm script
  for products in 100000 1000000; do
    export BENCH_PRODUCTS=$products
    prepare "$products" >/dev/null
    start_connector "$products"
    read -r early[$products] _ < <(seconds=10 lookups)
    warm_up
    read -r warm[$products] _ < <(lookups)
    rss=$(kib "$server_pid" VmRSS status)
    pss=$(kib "$server_pid" Pss smaps_rollup)
    stop_server
    start_reference "$products"
    warm_up
    read -r script[$products] _ < <(lookups)
    stop_server
    rm -rf "$work/data-$products"
    printf '%-10s %14s %14s %14s %10s %10s %14s\n' "$products" "${early[$products]}" \
      "${warm[$products]}" "${script[$products]}" "$((rss / 1024))" "$((pss / 1024))" "$(ratio "$rss" "$pss")"
  done
  printf '1,000,000 vs 100,000: %s after warm-up (target >= 0.90; script %s), %s in the first 10 s (target >= 0.70)\n' \
    "$(ratio "${warm[1000000]}" "${warm[100000]}")" "$(ratio "${script[1000000]}" "${script[100000]}")" \
    "$(ratio "${early[1000000]}" "${early[100000]}")"
fi
