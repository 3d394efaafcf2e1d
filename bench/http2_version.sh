#!/usr/bin/env bash
# /api/Version of QorCard over HTTPS on loopback, measured with h2load in one run: HTTP/2 with
# 64 streams on 8 connections beside HTTP/1.1 over TLS on 64 keep-alive connections.
# Target: HTTP/2 at least as many requests per second as HTTP/1.1.
# Usage: bench/http2_version.sh [seconds]   (exit status 1 when the target is missed)
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${1:-10}
https_port=29199

./setup.sh bench
cmake --preset release >/dev/null
cmake --build --preset release -j "${QOR_BUILD_JOBS:-4}" --target QorCard >/dev/null

tmp=$(mktemp -d)
qor_pid=""
cleanup() {
  [[ -n $qor_pid ]] && kill "$qor_pid" 2>/dev/null && wait "$qor_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

if (exec 3<>/dev/tcp/127.0.0.1/$https_port) 2>/dev/null; then
  echo "bench: port $https_port is in use"; exit 2
fi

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

# Requests per second from h2load's report; any failed request fails the run.
measure() {
  local out rps
  h2load -D 2 "$@" "$url" >/dev/null  # warm-up
  out=$(h2load -D "$duration" "$@" "$url")
  echo "$out" >&2
  grep -Eq 'requests: .* 0 failed, 0 errored' <<<"$out" || { echo "bench: failed requests" >&2; echo 0; return; }
  rps=$(awk '/^finished in/ {gsub(/,/, "", $4); print $4}' <<<"$out")
  echo "$rps"
}

echo "bench: ${duration}s each, $(nproc) CPUs"
h2_rps=$(measure -c 8 -m 8 -t 4)
h1_rps=$(measure --h1 -c 64 -t 4)
ratio=$(awk -v a="$h2_rps" -v b="$h1_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')

printf '\n%-40s %14s\n' "QorCard /api/Version over TLS" "requests/s"
printf '%-40s %14s\n' "HTTP/2, 64 streams on 8 connections" "$h2_rps"
printf '%-40s %14s\n' "HTTP/1.1, 64 connections" "$h1_rps"
printf 'ratio h2/h1: %s (target >= 1.0)\n' "$ratio"

ok=$(awk -v r="$ratio" 'BEGIN {print (r >= 1.0) ? 1 : 0}')
if ((ok)); then echo "bench: target met"; else echo "bench: target MISSED"; exit 1; fi
