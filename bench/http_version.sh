#!/usr/bin/env bash
# /api/Version of QorCard over keep-alive HTTP/1.1 on loopback, measured with wrk beside nginx
# serving the same bytes as a static file with as many workers as QorCard has I/O threads. The
# sides take turns of a few seconds over several rounds; wrk runs on CPUs of its own, the servers
# on the others. Reported per side: requests/s, p50 and p99 latency, and the process CPU time
# (user and system) per request, each as the median and the spread over the rounds.
# Targets, on the medians: at least 0.7 x nginx's requests per second (1.0 x the aim) with a p99
# latency not above nginx's, at 64 connections.
# Usage: bench/http_version.sh [--rounds N] [--compare BEFORE_BUILD AFTER_BUILD] [seconds]
#   seconds: of each side in each round (4); rounds: 5. With --compare the two builds' QorCards
#   (e.g. build/release-before build/release) take turns with nginx in the same rounds, and the
#   targets are checked for the second. Exit status 1 when a target is missed.
# Settings (environment): BENCH_QOR_PORT (38989), BENCH_QOR_PORT2 (the second build, 38991),
# BENCH_NGINX_PORT (38990), BENCH_CLIENT_CPUS / BENCH_SERVER_CPUS (taskset lists).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/version_bench_lib.sh
bench_args "$@"
connections=64
qor_ports=("${BENCH_QOR_PORT:-38989}" "${BENCH_QOR_PORT2:-38991}")
nginx_port=${BENCH_NGINX_PORT:-38990}

bench_tools wrk nginx curl taskset
bench_builds
qor_ports=("${qor_ports[@]:0:${#builds[@]}}")
bench_ports_free "${qor_ports[@]}" "$nginx_port"
bench_cpus
wrk_threads=$((client_count < connections ? client_count : connections))
wrk() { taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" "$@"; }

# Each QorCard with its own data folder; HTTPS and socket.io on any free port (HTTPS has no
# certificate here and stays off). Its I/O threads are counted under a first load.
io_threads=()
for i in "${!builds[@]}"; do
  printf -v config '[Ports]\r\nwebapiPort: %s\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: 0\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' "${qor_ports[$i]}"
  qor_start "$i" "$config" "http://127.0.0.1:${qor_ports[$i]}/api/Version"
  io_threads[i]=$(busy_threads "${qor_pids[$i]}" wrk -d2s "http://127.0.0.1:${qor_ports[$i]}/api/Version")
done
bench_nginx_answer
nginx_start "$workers" "server {
    listen 127.0.0.1:$nginx_port;
    root $bench_tmp/www;
    location / { default_type \"application/json; charset=utf-8\"; }
  }"
nginx_url="http://127.0.0.1:$nginx_port/version.json"
for _ in $(seq 100); do
  curl -sf "$nginx_url" >/dev/null && break
  sleep 0.05
done
cmp -s <(curl -s "$nginx_url") "$bench_tmp/www/version.json" || { echo "bench: nginx does not serve the same bytes"; exit 2; }
wrk -d2s "$nginx_url" >/dev/null  # warm-up

names=("${labels[@]}" nginx)
urls=()
for i in "${!builds[@]}"; do urls+=("http://127.0.0.1:${qor_ports[$i]}/api/Version"); done
urls+=("$nginx_url")

# measure <side>: one turn of wrk; records and prints requests/s, p50, p99 and CPU per request.
measure() {
  local side=$1 out t0 t1 requests rps p50 p99 cpu errors note
  local -a pids
  read -r -a pids < <(pids_of "$side")
  t0=$(cpu_ticks "${pids[@]}")
  out=$(wrk -d"${seconds}s" --latency "${urls[$side]}")
  t1=$(cpu_ticks "${pids[@]}")
  requests=$(awk '/ requests in / {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  cpu=$(cpu_per_request $((t1 - t0)) "$requests")
  errors=$(awk '/^  Non-2xx/ {n += $NF} /^  Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out")
  record "$side" "$rps" "$p50" "$p99" "$cpu"
  note=""
  ((errors == 0)) || note="  ($errors errors)"
  printf 'round %d  %-16s %9s req/s  p50 %6s ms  p99 %6s ms  %7s us CPU/request%s\n' "$round" "${names[$side]}" \
    "$rps" "$p50" "$p99" "$cpu" "$note"
}

echo "bench: /api/Version over keep-alive HTTP/1.1, $connections connections; $rounds rounds of ${seconds}s per side, the order turned every round"
echo "bench: $(nproc) CPUs, $pinned: wrk ($wrk_threads threads) on CPUs $client_cpus, the servers on CPUs $server_cpus"
for i in "${!builds[@]}"; do echo "bench: ${labels[$i]} (${builds[$i]}): ${io_threads[$i]} I/O threads"; done
echo "bench: nginx: $workers workers, the same bytes as a static file"
for ((round = 1; round <= rounds; round++)); do
  for side in $(order "$round" "${#names[@]}"); do measure "$side"; done
done

last=$((${#builds[@]} - 1)) ngx=${#builds[@]}
printf '\n%-18s %-26s%-26s%-26s%-26s\n' "median [min..max]" "requests/s" "p50 ms" "p99 ms" "CPU us/request"
for side in "${!names[@]}"; do printf '%-18s ' "${names[$side]}"; summary "$side"; done
if ((${#builds[@]} == 2)); then
  after_before "" 1 0
fi
ratio=$(div "$(median "$last" 1)" "$(median "$ngx" 1)")
qor_p99=$(printf "%.2f" "$(median "$last" 3)") ngx_p99=$(printf "%.2f" "$(median "$ngx" 3)")
printf '%s/nginx (medians): requests/s %s (target >= 0.7, aim 1.0), p99 %s ms (target <= nginx %s ms), CPU per request %s\n' \
  "${labels[$last]}" "$ratio" "$qor_p99" "$ngx_p99" "$(div "$(median "$last" 4)" "$(median "$ngx" 4)")"

ok=$(awk -v r="$ratio" -v p="$qor_p99" -v n="$ngx_p99" 'BEGIN {print (r >= 0.7 && p <= n) ? 1 : 0}')
if ((ok)); then echo "bench: targets met"; else echo "bench: targets MISSED"; exit 1; fi
