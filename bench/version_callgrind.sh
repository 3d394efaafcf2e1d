#!/usr/bin/env bash
# Instructions per request of QorCard's /api/Version over keep-alive HTTP/1.1 and over HTTP/2
# (one connection, TLS), counted by callgrind: exact where the timed benchmarks are noisy on a
# shared machine. Instrumentation runs only around the requests (callgrind_control -i), over every
# thread of the process; the figure is that count divided by the requests.
# Usage: bench/version_callgrind.sh [requests (2000)] BUILD...   e.g. build/release-before build/release
set -euo pipefail
cd "$(dirname "$0")/.."
requests=2000
if [[ ${1:-} =~ ^[0-9]+$ ]]; then requests=$1; shift; fi
(($#)) || { echo "usage: $0 [requests] BUILD..." >&2; exit 2; }
for t in valgrind callgrind_control h2load curl openssl; do
  command -v "$t" >/dev/null || { echo "bench: $t is missing (./setup.sh bench installs it)"; exit 2; }
done
tmp=$(mktemp -d)
pid=""
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$tmp/server.key" \
  -out "$tmp/server.crt" 2>/dev/null
port=$((39300 + RANDOM % 500)) tport=$((39800 + RANDOM % 500))
for b in "$@"; do
  bin=$(cd "$b" && pwd)/bin/QorCard
  [[ -x $bin ]] || { echo "bench: no $b/bin/QorCard"; exit 2; }
  dir=$tmp/$(basename "$b")-$RANDOM
  mkdir -p "$dir/app/Qoravint" "$dir/work"
  cp service/main.ico "$dir/work/"
  cp "$tmp/server.crt" "$tmp/server.key" "$dir/app/Qoravint/"
  printf '[Ports]\r\nwebapiPort: %s\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: %s\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' \
    "$port" "$tport" >"$dir/app/Qoravint/config.ini"
  (cd "$dir/work" && APPDATA="$dir/app" exec env -u DISPLAY -u WAYLAND_DISPLAY valgrind --tool=callgrind \
    --instr-atstart=no --callgrind-out-file="$dir/callgrind.out" "$bin" >"$dir/log" 2>&1) &
  pid=$!
  for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/api/Version" -o /dev/null && break; sleep 0.1; done
  for _ in $(seq 600); do curl -skf "https://127.0.0.1:$tport/api/Version" -o /dev/null && break; sleep 0.1; done
  line="$b:"
  for proto in h1 h2; do
    if [[ $proto == h1 ]]; then url=http://127.0.0.1:$port/api/Version args=(--h1); else url=https://127.0.0.1:$tport/api/Version args=(); fi
    h2load "${args[@]}" -n 200 -c 1 "$url" >/dev/null  # warm
    callgrind_control -z "$pid" >/dev/null
    callgrind_control -i on "$pid" >/dev/null
    out=$(h2load "${args[@]}" -n "$requests" -c 1 "$url")
    ok=$(awk '/^requests:/ {print $8}' <<<"$out")
    callgrind_control -d "$pid" >/dev/null
    callgrind_control -i off "$pid" >/dev/null
    sleep 1
    ir=$(cat "$dir"/callgrind.out.* 2>/dev/null | awk '/^summary:/ {s += $2} END {print s + 0}')
    rm -f "$dir"/callgrind.out.*
    line+=$(printf '  %s %s Ir/request (%s of %s 2xx)' "$proto" "$((ir / requests))" "$ok" "$requests")
  done
  echo "$line"
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  pid=""
done
