#!/usr/bin/env bash
# Loads a trivial route of our HTTP server and nginx serving a small static file with wrk on
# loopback, at 24 and 128 connections, and prints requests/s and p99 side by side.
#   bench/http/run.sh <bench_http_server binary> [seconds per run]
set -euo pipefail
server_bin=$1
seconds=${2:-10}
threads=${HTTP_BENCH_THREADS:-4}  # server I/O threads, nginx workers and wrk threads

missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v nginx >/dev/null 2>&1 || missing+=(nginx-light)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

our_port=$(free_port)
"$server_bin" "$our_port" "$threads" 2>"$work/server.log" &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/tmp"
printf '{"ok":true}\n' >"$work/www/bench.json"
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
wait_port "$our_port"
wait_port "$nginx_port"

# "rps p99_ms" of one wrk run.
measure() {
  local url=$1 connections=$2 out
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url" >"$work/wrk.txt"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v=v*1000}; printf "%.2f", v}' "$work/wrk.txt")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$work/wrk.txt")
  [ -z "$errors" ] || echo "  $url c=$connections: $errors" >&2
  echo "$rps $p99"
}

printf '%-6s %14s %12s %14s %12s %10s\n' conns "scanlume rps" "p99 ms" "nginx rps" "p99 ms" ratio
for connections in 24 128; do
  read -r ours ours_p99 < <(measure "http://127.0.0.1:$our_port/bench" "$connections")
  read -r theirs theirs_p99 < <(measure "http://127.0.0.1:$nginx_port/bench.json" "$connections")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-6s %14s %12s %14s %12s %10s\n' "$connections" "$ours" "$ours_p99" "$theirs" "$theirs_p99" "$ratio"
done
