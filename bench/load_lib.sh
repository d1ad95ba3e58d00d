# Shared pieces of the wrk load scripts; source it, then set `threads` and `seconds`.
# Gives: $work (a temporary folder removed at exit with every pid in `pids` ended),
# require_tools NAME..., free_port, wait_port PORT, measure [wrk args...] URL -> "rps p99_ms requests", and
# measure_cpu PID [wrk args...] URL -> "rps p99_ms cpu_us_per_request" for the server PID.

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || {
      echo "$tool is missing: scripts/setup installs it" >&2
      exit 1
    }
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d)
chmod 755 "$work"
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

# wrk's error lines go to standard error.
measure() {
  wrk -t"$threads" -d"${seconds}s" --latency "$@" >"$work/wrk.txt"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v=v*1000}; printf "%.2f", v}' "$work/wrk.txt")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/wrk.txt")
  [ -z "$errors" ] || echo "  $*: $errors" >&2
  echo "$rps $p99 $(awk '/ requests in / {print $1}' "$work/wrk.txt")"
}

# User plus system time of every thread of a process so far (ended threads included), in clock
# ticks; the fields after the command name, which may hold spaces, are counted from its ")".
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

measure_cpu() {
  local pid=$1 before after rps p99 requests
  shift
  before=$(cpu_ticks "$pid")
  read -r rps p99 requests < <(measure "$@")
  after=$(cpu_ticks "$pid")
  echo "$rps $p99 $(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN {printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')"
}
