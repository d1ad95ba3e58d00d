#!/usr/bin/env bash
# Terminal activations while the central service never answers:
#   bench/runtime/silent_central_activation.sh <build folder> [activations] [seconds between]
# The real scanlume-connector, installed at a central service on loopback that accepts every
# connection and never answers, takes ACTIVATIONS (20) loopback activations of new terminals,
# one started every SECONDS (0.7) apart, so that they meet the runtime sync's loop at every
# point of its runs; each one's duration is printed. Target: every activation within 16 s (one
# exchange's 15 s time limit and the request's own work).
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-20}
spacing=${3:-0.7}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../load_lib.sh"

central_port=$(free_port)
# Accepts and holds every connection, reading nothing and answering nothing.
python3 -c '
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(128)
held = []
while True:
    held.append(listener.accept()[0])
' "$central_port" &
pids+=("$!")
wait_port "$central_port"

mkdir -p "$work/data"
printf '{"server_url":"http://127.0.0.1:%s","installation_token":"bench-token"}\n' "$central_port" \
  >"$work/data/config.json"
chmod 600 "$work/data/config.json"
port=$(free_port)
SCANLUME_CONNECTOR_DATA="$work/data" SCANLUME_CONNECTOR_LISTEN="127.0.0.1:$port" SCANLUME_CONNECTOR_DISCOVERY_PORT=0 \
  "$build/bin/scanlume-connector" 2>>"$work/connector.log" &
pids+=("$!")
wait_port "$port"

for i in $(seq "$count"); do
  curl -s -o /dev/null -w "%{http_code} %{time_total}\n" --max-time 120 \
    -H 'Content-Type: application/json' \
    -d "{\"device_id\":\"bench-terminal-$i\",\"device_type\":\"cc600\"}" \
    "http://127.0.0.1:$port/api/local/device/activate" >"$work/activation-$i.txt" &
  sleep "$spacing"
done
wait_curls() {
  for i in $(seq "$count"); do
    while [ ! -s "$work/activation-$i.txt" ]; do sleep 0.2; done
  done
}
wait_curls

worst=0
missed=0
for i in $(seq "$count"); do
  read -r status seconds <"$work/activation-$i.txt"
  note=""
  if [ "$status" != 200 ] || awk -v s="$seconds" 'BEGIN {exit !(s > 16)}'; then
    note=" MISSED"
    missed=$((missed + 1))
  fi
  printf 'activation %2d: status %s, %6.2f s%s\n' "$i" "$status" "$seconds" "$note"
  worst=$(awk -v a="$worst" -v b="$seconds" 'BEGIN {print (b > a ? b : a)}')
done
printf 'worst %.2f s (target: every one within 16 s); %d of %d missed\n' "$worst" "$missed" "$count"
[ "$missed" -eq 0 ]
