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

source "$(dirname "$0")/../load_lib.sh"

our_port=$(free_port)
"$server_bin" "$our_port" "$threads" 2>"$work/server.log" &
pids+=($!)

nginx_port=$(free_port)
mkdir -p "$work/www" "$work/tmp"
printf '{"ok":true}\n' >"$work/www/bench.json"
# The paths quoted: the temporary folder may hold a blank.
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid "$work/nginx.pid";
error_log "$work/nginx-error.log";
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path "$work/tmp/body";
  proxy_temp_path "$work/tmp/proxy";
  fastcgi_temp_path "$work/tmp/fastcgi";
  uwsgi_temp_path "$work/tmp/uwsgi";
  scgi_temp_path "$work/tmp/scgi";
  server {
    listen 127.0.0.1:$nginx_port;
    root "$work/www";
  }
}
CONF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
wait_port "$our_port"
wait_port "$nginx_port"

printf '%-6s %14s %12s %14s %12s %10s\n' conns "scanlume rps" "p99 ms" "nginx rps" "p99 ms" ratio
for connections in 24 128; do
  read -r ours ours_p99 _ < <(measure -c"$connections" "http://127.0.0.1:$our_port/bench")
  read -r theirs theirs_p99 _ < <(measure -c"$connections" "http://127.0.0.1:$nginx_port/bench.json")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-6s %14s %12s %14s %12s %10s\n' "$connections" "$ours" "$ours_p99" "$theirs" "$theirs_p99" "$ratio"
done
