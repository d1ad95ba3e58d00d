#!/usr/bin/env bash
# Soak: registered MK500 terminals keep checking prices through a long LAN flood of new MK500 ids.
#   bench/products/mk500_lockout.sh <build folder> [seconds (600)]
# Runs in a network namespace of its own (unshare -rn) whose loopback carries the store's LAN
# here: MK500_LOCKOUT_ADDRESSES (418) flood addresses 10.78.x.y and two terminal addresses. The
# connector serves BENCH_PRODUCTS (10,000) products from the synced catalog. Two terminals are
# registered before the flood, one by a deployment (POST /api/local/device/activate, as the
# desktop manager does it) and one by its own first check; each then checks a price every
# MK500_LOCKOUT_CHECK_EVERY (20) seconds and is idle in between. The flood sends a new device id
# from one address after another, every 150 s over the number of addresses, so each address
# keeps within its own 4 ids per 10 minutes and the flood as a whole takes every new id the
# connector admits: the 256 MK500 records are full after about 260 s, so runs shorter than that
# show the limits but no record giving way. Targets: no 429 and no eviction of a terminal; at
# most 256 MK500 records.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Into a network namespace of its own first: the LAN addresses are made there.
[ -n "${MK500_LOCKOUT_NAMESPACE:-}" ] || exec unshare -rn env MK500_LOCKOUT_NAMESPACE=1 "$0" "$@"
build=$(cd "$1" && pwd)
seconds=${2:-600}
addresses=${MK500_LOCKOUT_ADDRESSES:-418}
products=${BENCH_PRODUCTS:-10000}
source "$here/../load_lib.sh"
require_tools ip python3 curl

ip link set lo up
flood=()
for i in $(seq 0 $((addresses - 1))); do
  address="10.78.$((i / 250)).$((i % 250 + 1))"
  ip addr add "$address/32" dev lo
  flood+=("$address")
done
ip addr add 10.79.0.1/32 dev lo
ip addr add 10.79.0.2/32 dev lo

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bench_products" --prepare "$work/data" "$products" synced >/dev/null
port=$(free_port)
SCANLUME_CONNECTOR_DATA="$work/data" SCANLUME_CONNECTOR_LISTEN="0.0.0.0:$port" SCANLUME_CONNECTOR_DISCOVERY_PORT=0 \
  "$build/bin/scanlume-connector" 2>>"$work/connector.log" &
pids+=("$!")
wait_port "$port"

curl -fsS -o /dev/null -X POST "http://127.0.0.1:$port/api/local/device/activate" \
  -H 'Content-Type: application/json' \
  -d '{"device_id":"MK500-DEPLOYED","name":"Касса 1","device_type":"mk500","hardware_id":"MK500-DEPLOYED"}'
curl -fsS -o /dev/null --interface 10.79.0.2 \
  "http://10.78.0.1:$port/api/mk500/check?barcode=2000000000001&device_id=MK500-SELF"

pace=$(awk -v n="$addresses" 'BEGIN {printf "%.4f", 150 / n}')
echo "flooding for $seconds s from $addresses addresses, one new id every $pace s..."
python3 "$here/mk500_lockout.py" --host 10.78.0.1 --port "$port" \
  --devices "$work/data/devices.json" --seconds "$seconds" --pace "$pace" \
  --check-every "${MK500_LOCKOUT_CHECK_EVERY:-20}" \
  --terminal MK500-DEPLOYED=10.79.0.1 --terminal MK500-SELF=10.79.0.2 \
  --flood "${flood[@]}" >"$work/result.json"

python3 - "$work/result.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
f = r["flood"]
print(f"flood over {r['seconds']} s: replies {f['statuses']}, {f['admitted']} ids admitted, "
      f"{f['gave_way']} of their records gave way")
print(f"MK500 records at most: {r['mk500_records_most']} (target <= 256)")
for name, t in r["terminals"].items():
    print(f"{name}: checks {t['statuses']}, 429s {t['429']}, evictions {t['evictions']} "
          "(target: none)")
EOF
