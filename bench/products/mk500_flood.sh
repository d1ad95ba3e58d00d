#!/usr/bin/env bash
# Price checks while LAN hosts flood the connector with made-up MK500 device ids:
#   bench/products/mk500_flood.sh <build folder> [seconds per run]
# Runs in a network namespace of its own (unshare -rn) whose loopback also carries 10.77.0.1 to
# 10.77.0.64, the store's LAN here. The connector serves BENCH_PRODUCTS (10,000) products from
# the synced catalog (web-service mode). wrk drives GET /api/mk500/check with random barcodes as
# one registered MK500 terminal from MK500_CONNECTIONS (4) keep-alive connections on 127.0.0.1,
# first alone, then while mk500_flood.py sends a new device id with every request (never one
# twice) from 64 keep-alive connections, one per LAN address, for the whole run; the same for
# GET /api/product of the registered CC600 terminal. As a control, both again while the same
# flood goes to a path answered 404 before any terminal is looked at: what any flood costs in
# HTTP work and CPU alone. Targets: the flood sends at least 10,000 ids per run; p50 and p99
# with the flood within 1.5 x of those without; devices.json bounded (at most 256 MK500
# records, whatever the flood sent).
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${MK500_FLOOD_NAMESPACE:-}" ]; then
  exec unshare -rn env MK500_FLOOD_NAMESPACE=1 "$0" "$build" "$seconds"
fi

threads=2
connections=${MK500_CONNECTIONS:-4}
products=${BENCH_PRODUCTS:-10000}
export BENCH_PRODUCTS=$products
source "$here/../load_lib.sh"
require_tools wrk ip python3

ip link set lo up
lan=()
for i in $(seq 1 64); do
  ip addr add "10.77.0.$i/32" dev lo
  lan+=("10.77.0.$i")
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "preparing $products products..."
BENCH_TOKEN=$("$build/bench/bench_products" --prepare "$work/data" "$products" synced)
export BENCH_TOKEN
port=$(free_port)
SCANLUME_CONNECTOR_DATA="$work/data" SCANLUME_CONNECTOR_LISTEN="0.0.0.0:$port" SCANLUME_CONNECTOR_DISCOVERY_PORT=0 \
  "$build/bin/scanlume-connector" 2>>"$work/connector.log" &
pids+=("$!")
wait_port "$port"

mk500_path="/api/mk500/check?barcode=2%012d&device_id=MK500-BENCH-1"
url="http://127.0.0.1:$port"
devices="$work/data/devices.json"

# checks [mk500|cc600] -> "requests/s p50_ms p99_ms requests non-2xx"
checks() {
  local path=()
  [ "$1" = mk500 ] && path=(env BENCH_PATH="$mk500_path")
  "${path[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
    -s "$here/lookup.lua" "$url" >"$work/wrk.txt"
  awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v }
      if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
      return v
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    / requests in / { n = $1 }
    /Non-2xx/ { bad = $NF }
    END { printf "%d %.2f %.2f %d %d\n", rps, p50, p99, n, bad }' "$work/wrk.txt"
}

# flooded [mk500|cc600] PATH -> the checks as above while the flood sends its ids to PATH, then
# the flood's summary line; its ids begin with the kind and the path, so no round repeats
# another's.
flooded() {
  python3 "$here/mk500_flood.py" 10.77.0.1 "$port" "$2" "flood-$1$2" "${lan[@]}" \
    >"$work/flood.json" &
  local flood=$!
  sleep 1
  checks "$1"
  kill -TERM "$flood"
  wait "$flood"
  cat "$work/flood.json"
}

mk500s() { python3 -c 'import json,sys; print(sum(1 for d in json.load(open(sys.argv[1]))["devices"] if d.get("device_type") == "mk500"))' "$devices"; }

# The terminal registers with its first check; one short round warms the caches.
BENCH_PATH="$mk500_path" wrk -t1 -c1 -d2s -s "$here/lookup.lua" "$url" >/dev/null
read -r q_rps q_p50 q_p99 q_n q_bad < <(checks mk500)
read -r qc_rps qc_p50 qc_p99 qc_n qc_bad < <(checks cc600)
size_before=$(stat -c %s "$devices")
{ read -r f_rps f_p50 f_p99 f_n f_bad; read -r f_flood; } < <(flooded mk500 /api/mk500/check)
{ read -r fc_rps fc_p50 fc_p99 fc_n fc_bad; read -r fc_flood; } < <(flooded cc600 /api/mk500/check)
size_after=$(stat -c %s "$devices")
# The control: the same flood on a path the gateway answers 404 before any terminal is looked
# at, which costs the connector its HTTP work alone.
{ read -r n_rps n_p50 n_p99 n_n n_bad; read -r _; } < <(flooded mk500 /api/mk500/none)
{ read -r nc_rps nc_p50 nc_p99 nc_n nc_bad; read -r _; } < <(flooded cc600 /api/mk500/none)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
printf '%-40s %12s %8s %8s %10s %8s\n' "price checks ($products products)" "requests/s" "p50 ms" "p99 ms" requests non-2xx
printf '%-40s %12s %8s %8s %10s %8s\n' "MK500 check, quiet LAN" "$q_rps" "$q_p50" "$q_p99" "$q_n" "$q_bad"
printf '%-40s %12s %8s %8s %10s %8s\n' "MK500 check, during the flood" "$f_rps" "$f_p50" "$f_p99" "$f_n" "$f_bad"
printf '%-40s %12s %8s %8s %10s %8s\n' "MK500 check, during a flood of 404s" "$n_rps" "$n_p50" "$n_p99" "$n_n" "$n_bad"
printf '%-40s %12s %8s %8s %10s %8s\n' "CC600 lookup, quiet LAN" "$qc_rps" "$qc_p50" "$qc_p99" "$qc_n" "$qc_bad"
printf '%-40s %12s %8s %8s %10s %8s\n' "CC600 lookup, during the flood" "$fc_rps" "$fc_p50" "$fc_p99" "$fc_n" "$fc_bad"
printf '%-40s %12s %8s %8s %10s %8s\n' "CC600 lookup, during a flood of 404s" "$nc_rps" "$nc_p50" "$nc_p99" "$nc_n" "$nc_bad"
echo "flood during the MK500 checks: $f_flood"
echo "flood during the CC600 lookups: $fc_flood"
printf 'MK500 check with the flood: p50 %s x, p99 %s x of the quiet LAN (target <= 1.5)\n' \
  "$(ratio "$f_p50" "$q_p50")" "$(ratio "$f_p99" "$q_p99")"
printf 'CC600 lookup with the flood: p50 %s x, p99 %s x of the quiet LAN (target <= 1.5)\n' \
  "$(ratio "$fc_p50" "$qc_p50")" "$(ratio "$fc_p99" "$qc_p99")"
printf 'devices.json: %s bytes before the floods, %s after, %s MK500 records (target <= 256)\n' \
  "$size_before" "$size_after" "$(mk500s)"
