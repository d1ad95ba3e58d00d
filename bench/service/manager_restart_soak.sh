#!/usr/bin/env bash
# Price checks through desktop managers opened during restarts, with the system run the way
# scripts/start runs it (scripts/run-system over a build's programs):
#   bench/service/manager_restart_soak.sh <build folder> [rounds]
# The connector takes its catalog from the fake 1C service (scanlume-fake-1c) in web-service
# mode, and one MK500 terminal checks a price in a loop for the whole run (one request per
# connection, 1 s time-out). Each round (ROUNDS, 10 by default) closes the desktop manager,
# ends the connector as a settings save does (the supervisor ends the other two and starts all
# three 2 s later), and opens a new desktop manager at once, while no manager core answers.
# Reported per round: the supervisor's restarts, the seconds from the connector's end until the
# price checks came back and until the new manager served its page, and whether the core on the
# port is the supervisor's with the page's token valid; over the run, the price checks answered
# and failed. Targets: one restart per round, price checks back within one restart cycle (a few
# seconds), every round's core the supervisor's, the page's token valid.
set -euo pipefail
build=$(cd "$1" && pwd)
rounds=${2:-${ROUNDS:-10}}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/load_lib.sh"
for tool in python3 curl ss; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "$tool is missing: scripts/setup installs it" >&2
    exit 1
  }
done

one_c=$(free_port)
"$build/bin/scanlume-fake-1c" "$one_c" >"$work/fake-1c.out" &
pids+=("$!")
wait_port "$one_c"
for _ in $(seq 100); do
  barcode=$(awk 'NR == 2 {print $1}' "$work/fake-1c.out")
  [ -n "$barcode" ] && break
  sleep 0.1
done

export ProgramData=$work/ProgramData
data="$ProgramData/Scanlume Connector"
mkdir -p "$data"
printf '{"source_connection_mode":"ws","ws_base_url":"http://127.0.0.1:%s"}\n' "$one_c" >"$data/config.json"
connector=$(free_port) core=$(free_port) relay=$(free_port) manager=$(free_port)
export SCANLUME_CONNECTOR_LISTEN=127.0.0.1:$connector SCANLUME_CONNECTOR_DISCOVERY_PORT=0 SCANLUME_MANAGER_CORE_LISTEN=127.0.0.1:$core \
  SCANLUME_MANAGER_CORE_CONNECTOR=http://127.0.0.1:$connector \
  SCANLUME_VNC_RELAY_STATUS_LISTEN=127.0.0.1:$relay \
  SCANLUME_VNC_RELAY_EDGE_STATUS_URL=http://127.0.0.1:$connector/api/edge/status \
  SCANLUME_MANAGER_LISTEN=127.0.0.1:$manager SCANLUME_MANAGER_CONNECTOR=http://127.0.0.1:$connector
unset SCANLUME_CONNECTOR_DATA SCANLUME_SERVICE_CONTROL DISPLAY

"$root/scripts/run-system" "$build/bin" >"$work/run-system.out" 2>&1 &
script=$!
pids+=("$script")

# The price checks: "<unix ms> <1 answered and found | 0>" per check.
python3 - "$connector" "$barcode" >"$work/checks.txt" <<'PY' &
import http.client, sys, time
port, barcode = int(sys.argv[1]), sys.argv[2]
while True:
    ok = 0
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", f"/api/mk500/check?device_id=MK500-SOAK&barcode={barcode}")
        r = c.getresponse()
        ok = int(r.status == 200 and b"FOUND=1\n" in r.read())
        c.close()
    except Exception:
        pass
    print(int(time.time() * 1000), ok, flush=True)
    if not ok:
        time.sleep(0.01)
PY
pids+=("$!")

now_ms() { date +%s%3N; }
restarts() { grep -c 'runtime child exited; restart in 2 seconds' "$data/connector-service.log" 2>/dev/null || true; }
child_of() { # the process of that program whose parent is $1
  for pid in $(pgrep -P "$1"); do
    [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = "$2" ] && echo "$pid" && return 0
  done
  return 1
}
listener_of() { # the process listening on the port
  ss -Hltnp "sport = :$1" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2 | grep .
}
# The first answered check after the first failed one from that time on: the checks back.
checks_ok_after() { awk -v t="$1" '$1 >= t && $2 == 0 {failed = 1} failed && $2 == 1 {print $1; exit}' "$work/checks.txt"; }
wait_for() { # a condition (a command), polled for up to 120 s
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.1; done
  return 1
}
page_token_valid() {
  local session
  session=$(curl -s -m 2 -H 'Host: 127.0.0.1' "http://127.0.0.1:$manager/" |
    grep -o 'name="corvel-manager-session" content="[0-9a-f]*"' | grep -o '[0-9a-f]\{64\}') || return 1
  [ "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -H 'Host: 127.0.0.1' \
    -H "X-Corvel-Manager-Session: $session" "http://127.0.0.1:$manager/api/status")" = 200 ]
}
supervisors_core() { local s c; s=$(child_of "$script" scanlume-service) && c=$(listener_of "$core") && [ "$(awk '{print $4}' "/proc/$c/stat")" = "$s" ]; }
checks_back_since() { [ -n "$(checks_ok_after "$1")" ]; }
core_gone() { ! listener_of "$core" >/dev/null; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
wait_for supervisors_core
wait_for grep -q ' 1$' "$work/checks.txt"
printf '%-6s %-9s %-22s %-20s %-16s %s\n' round restarts "price checks back (s)" "manager served (s)" "supervisor's core" "page token"
rounds_bad=0
for round in $(seq "$rounds"); do
  desktop=$(child_of "$script" scanlume-manager || true)
  if [ -n "$desktop" ]; then kill -TERM "$desktop"; wait_for bash -c "! kill -0 $desktop 2>/dev/null"; fi
  before=$(restarts)
  supervisor=$(child_of "$script" scanlume-service)
  start=$(now_ms)
  kill -KILL "$(child_of "$supervisor" scanlume-connector)"
  wait_for core_gone
  "$build/bin/scanlume-manager" >>"$work/manager.log" 2>&1 &
  new_manager=$!
  wait_for checks_back_since "$start"
  back=$(checks_ok_after "$start")
  wait_for curl -s -o /dev/null -m 1 "http://127.0.0.1:$manager/"
  served=$(now_ms)
  own=no valid=no
  supervisors_core && own=yes
  page_token_valid && valid=yes
  made=$(($(restarts) - before))
  kill -TERM "$new_manager"
  wait "$new_manager" 2>/dev/null || true
  printf '%-6s %-9s %-22s %-20s %-16s %s\n' "$round" "$made" "$(awk -v a="$start" -v b="$back" 'BEGIN {printf "%.2f", (b - a) / 1000}')" \
    "$(awk -v a="$start" -v b="$served" 'BEGIN {printf "%.2f", (b - a) / 1000}')" "$own" "$valid"
  if [ "$made" != 1 ] || [ "$own" != yes ] || [ "$valid" != yes ]; then rounds_bad=$((rounds_bad + 1)); fi
done
awk '{n++; ok += $2} END {printf "price checks: %d, answered %d, failed %d\n", n, ok, n - ok}' "$work/checks.txt"
echo "restarts over the run: $(restarts) for $rounds rounds; rounds off target: $rounds_bad"
kill -TERM "$script"
wait "$script" 2>/dev/null || true
