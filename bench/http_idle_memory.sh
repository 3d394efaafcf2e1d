#!/usr/bin/env bash
# What an idle keep-alive HTTP/1.1 connection costs QorCard: N clients (1,000) each send one
# /api/Version request, read the reply and keep the connection open; after 3 s the growth of the
# process's resident memory over its size before, divided by N, is printed for each build given
# (else this tree's release build), one after another on the same port.
# Usage: bench/http_idle_memory.sh [--connections N] [BUILD...]
# Settings (environment): BENCH_QOR_PORT (28989).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/version_bench_lib.sh
connections=1000 builds=()
while (($#)); do
  case $1 in
    --connections)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [--connections N] [BUILD...]" >&2; exit 2; }
      connections=$2
      shift 2
      ;;
    -*) echo "usage: $0 [--connections N] [BUILD...]" >&2; exit 2 ;;
    *)
      builds+=("$1")
      shift
      ;;
  esac
done
bench_tools python3 curl taskset
given=${#builds[@]}
bench_builds
if ((given)); then
  labels=()
  for b in "${builds[@]}"; do labels+=("QorCard ($b)"); done
fi
bench_cpus
ulimit -n "$(ulimit -Hn)"
port=${BENCH_QOR_PORT:-28989}
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
echo "bench: $connections idle keep-alive HTTP/1.1 connections after one /api/Version each"
echo "bench: $(nproc) CPUs ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!builds[@]}"; do
  bench_ports_free "$port"
  printf -v config '[Ports]\r\nwebapiPort: %s\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: 0\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' "$port"
  qor_start "$i" "$config" "http://127.0.0.1:$port/api/Version"
  pid=${qor_pids[$i]}
  sleep 1
  before=$(rss "$pid")
  # The clients hold their connections until told to go (a line on their standard input).
  coproc clients {
    python3 -c '
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/Version HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    head, _, rest = got.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        rest += s.recv(4096)
    conns.append(s)
print("open", flush=True)
sys.stdin.readline()
' "$port" "$connections"
  }
  read -r _ <&"${clients[0]}"
  sleep 3
  after=$(rss "$pid")
  echo go >&"${clients[1]}"
  wait "$clients_PID" || true
  printf '%-32s RSS %d KiB before, %d KiB with the connections idle: %.2f kB a connection\n' "${labels[$i]}" \
    "$before" "$after" "$(awk -v a="$after" -v b="$before" -v n="$connections" 'BEGIN {print (a - b) * 1.024 / n}')"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
