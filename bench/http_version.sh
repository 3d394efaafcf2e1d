#!/usr/bin/env bash
# /api/Version of QorCard over keep-alive HTTP/1.1 on loopback, measured with wrk beside nginx
# serving the same bytes as a static file on this machine, in one run.
# Targets: at least 0.7 x nginx's requests per second (1.0 x the aim) with a p99 latency not above
# nginx's, at 64 connections.
# Usage: bench/http_version.sh [seconds]   (exit status 1 when a target is missed)
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
connections=64
threads=4
qor_port=28989
nginx_port=28990

./setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release -j "${QOR_BUILD_JOBS:-4}" --target QorCard >/dev/null

tmp=$(mktemp -d)
chmod 755 "$tmp"
qor_pid="" nginx_pid=""
cleanup() {
  [[ -n $qor_pid ]] && kill "$qor_pid" 2>/dev/null && wait "$qor_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

for p in $qor_port $nginx_port; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
    echo "bench: port $p is in use"; exit 2
  fi
done

# QorCard with its own data folder; HTTPS and socket.io on any free port (HTTPS has no
# certificate here and stays off).
mkdir -p "$tmp/app/Qoravint" "$tmp/work" "$tmp/www"
cp service/main.ico "$tmp/work/"
printf '[Ports]\r\nwebapiPort: %s\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: 0\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' \
  "$qor_port" >"$tmp/app/Qoravint/config.ini"
root=$PWD
(cd "$tmp/work" && APPDATA="$tmp/app" exec "$root/build/release/bin/QorCard" >"$tmp/qorcard.log" 2>&1) &
qor_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$qor_port/api/Version" -o "$tmp/www/version.json" && break
  sleep 0.05
done
[[ -s $tmp/www/version.json ]] || { echo "bench: QorCard did not answer"; cat "$tmp/qorcard.log"; exit 2; }

cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location / { default_type "application/json; charset=utf-8"; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/version.json" >/dev/null && break
  sleep 0.05
done
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/version.json") "$tmp/www/version.json" ||
  { echo "bench: nginx does not serve the same bytes"; exit 2; }

# Requests per second and p99 latency in milliseconds from wrk's report.
measure() {
  local url=$1 out rps p99 value unit
  wrk -t"$threads" -c"$connections" -d2s "$url" >/dev/null  # warm-up
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url")
  echo "$out" >&2
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  read -r value unit < <(awk '$1 == "99%" {v=$2; u=$2; gsub(/[a-z]+$/, "", v); gsub(/^[0-9.]+/, "", u); print v, u}' <<<"$out")
  case $unit in
    us) p99=$(awk -v v="$value" 'BEGIN {printf "%.3f", v / 1000}') ;;
    ms) p99=$value ;;
    s) p99=$(awk -v v="$value" 'BEGIN {printf "%.3f", v * 1000}') ;;
    *) p99=999 ;;
  esac
  echo "$rps $p99"
}

echo "bench: $connections connections, $threads wrk threads, ${duration}s each, $(nproc) CPUs"
read -r qor_rps qor_p99 < <(measure "http://127.0.0.1:$qor_port/api/Version")
read -r ngx_rps ngx_p99 < <(measure "http://127.0.0.1:$nginx_port/version.json")
ratio=$(awk -v a="$qor_rps" -v b="$ngx_rps" 'BEGIN {printf "%.2f", a / b}')

printf '\n%-28s %14s %10s\n' "server" "requests/s" "p99 ms"
printf '%-28s %14s %10s\n' "QorCard /api/Version" "$qor_rps" "$qor_p99"
printf '%-28s %14s %10s\n' "nginx static file" "$ngx_rps" "$ngx_p99"
printf 'ratio QorCard/nginx: %s (target >= 0.7, aim 1.0), QorCard p99 %s ms (target <= nginx %s)\n' "$ratio" "$qor_p99" "$ngx_p99"

ok=$(awk -v r="$ratio" -v p="$qor_p99" -v n="$ngx_p99" 'BEGIN {print (r >= 0.7 && p <= n) ? 1 : 0}')
if ((ok)); then echo "bench: targets met"; else echo "bench: targets MISSED"; exit 1; fi
