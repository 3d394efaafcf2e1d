#!/usr/bin/env bash
# /api/Version of QorCard over HTTPS on loopback, measured with h2load in one run: HTTP/2 with
# 64 streams on 8 connections beside HTTP/1.1 over TLS on 64 keep-alive connections, and both
# beside nginx serving the same bytes as a static file over TLS with the same certificate.
# Targets: HTTP/2 at least as many requests per second as HTTP/1.1; QorCard at least 0.7 x
# nginx's requests per second over each protocol (1.0 x the aim).
# Usage: bench/http2_version.sh [seconds]   (exit status 1 when the target is missed)
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
https_port=29199
nginx_port=29200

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

for p in $https_port $nginx_port; do
  if (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then
    echo "bench: port $p is in use"; exit 2
  fi
done

# QorCard with its own data folder and certificate; plain HTTP and socket.io on any free port.
mkdir -p "$tmp/app/Qoravint" "$tmp/work"
cp service/main.ico "$tmp/work/"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$tmp/app/Qoravint/server.key" -out "$tmp/app/Qoravint/server.crt" >/dev/null 2>&1
printf '[Ports]\r\nwebapiPort: 0\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: %s\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' \
  "$https_port" >"$tmp/app/Qoravint/config.ini"
root=$PWD
(cd "$tmp/work" && APPDATA="$tmp/app" exec "$root/build/release/bin/QorCard" >"$tmp/qorcard.log" 2>&1) &
qor_pid=$!
url="https://127.0.0.1:$https_port/api/Version"
for _ in $(seq 100); do
  curl -skf --http2 "$url" -o "$tmp/version.json" && break
  sleep 0.05
done
[[ -s $tmp/version.json ]] || { echo "bench: QorCard did not answer"; cat "$tmp/qorcard.log"; exit 2; }
[[ $(curl -sk --http2 -o /dev/null -w '%{http_version}' "$url") == 2 ]] || { echo "bench: no h2 agreed"; exit 2; }

mkdir -p "$tmp/www"
cp "$tmp/version.json" "$tmp/www/version.json"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  http2_max_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $tmp/app/Qoravint/server.crt;
    ssl_certificate_key $tmp/app/Qoravint/server.key;
    root $tmp/www;
    location / { default_type "application/json; charset=utf-8"; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
nginx_url="https://127.0.0.1:$nginx_port/version.json"
for _ in $(seq 100); do
  curl -skf --http2 "$nginx_url" >/dev/null && break
  sleep 0.05
done
cmp -s <(curl -sk --http2 "$nginx_url") "$tmp/version.json" || { echo "bench: nginx does not serve the same bytes"; exit 2; }

# Requests per second from h2load's report; any failed request fails the run.
measure() {
  local target=$1 out rps
  shift
  h2load -D 2 "$@" "$target" >/dev/null  # warm-up
  out=$(h2load -D "$duration" "$@" "$target")
  echo "$out" >&2
  grep -Eq 'requests: .* 0 failed, 0 errored' <<<"$out" || { echo "bench: failed requests" >&2; echo 0; return; }
  rps=$(awk '/^finished in/ {gsub(/,/, "", $4); print $4}' <<<"$out")
  echo "$rps"
}

echo "bench: ${duration}s each, $(nproc) CPUs"
h2_rps=$(measure "$url" -c 8 -m 8 -t 4)
h1_rps=$(measure "$url" --h1 -c 64 -t 4)
ngx_h2_rps=$(measure "$nginx_url" -c 8 -m 8 -t 4)
ngx_h1_rps=$(measure "$nginx_url" --h1 -c 64 -t 4)
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
ratio=$(div "$h2_rps" "$h1_rps")
h2_vs_nginx=$(div "$h2_rps" "$ngx_h2_rps")
h1_vs_nginx=$(div "$h1_rps" "$ngx_h1_rps")

printf '\n%-40s %14s %14s %8s\n' "/api/Version over TLS, requests/s" "QorCard" "nginx" "ratio"
printf '%-40s %14s %14s %8s\n' "HTTP/2, 64 streams on 8 connections" "$h2_rps" "$ngx_h2_rps" "$h2_vs_nginx"
printf '%-40s %14s %14s %8s\n' "HTTP/1.1, 64 connections" "$h1_rps" "$ngx_h1_rps" "$h1_vs_nginx"
printf 'ratio h2/h1: %s (target >= 1.0); QorCard/nginx h2 %s, HTTP/1.1 %s (target >= 0.7, aim 1.0)\n' \
  "$ratio" "$h2_vs_nginx" "$h1_vs_nginx"

ok=$(awk -v r="$ratio" -v a="$h2_vs_nginx" -v b="$h1_vs_nginx" 'BEGIN {print (r >= 1.0 && a >= 0.7 && b >= 0.7) ? 1 : 0}')
if ((ok)); then echo "bench: targets met"; else echo "bench: targets MISSED"; exit 1; fi
