#!/usr/bin/env bash
# /api/Version of QorCard over keep-alive HTTP/1.1 on loopback, measured with wrk at 1, 64 and
# 1,000 connections beside nginx with as many workers as QorCard has I/O threads (each worker its
# own listening socket, reuseport), in two servers: one serving the same bytes as a static file,
# one answering them with `return 200` and QorCard's headers. The sides take turns of a few
# seconds over several rounds; wrk runs on CPUs of its own, the servers on the others. Reported
# per side: requests/s, p50 and p99 latency, the process CPU time (user and system) per request,
# each as the median and the spread over the rounds, and the errors summed over the rounds (wrk's
# read errors, which a reset or a close before the reply's end both are; resets the server sent,
# counted by the kernel where perf may; replies of status 400 and above; connect, write and
# time-out errors). Every turn prints each nginx worker's and QorCard I/O thread's CPU; a turn
# whose nginx workers are unbalanced by more than 20 % is repeated, and the run refused if they
# stay so.
# Targets, on the medians: at 64 connections CPU per request at or below nginx serving the file
# and within 1.3 x nginx's `return 200`, p99 at or below nginx serving the file; at 1,000
# connections no error and p99 within 2 x nginx serving the file.
# Usage: bench/http_version.sh [--rounds N] [--compare BEFORE_BUILD AFTER_BUILD] [seconds]
#   seconds: of each side in each round (4); rounds: 5. With --compare the two builds' QorCards
#   (e.g. build/release-before build/release) take turns with nginx in the same rounds, and the
#   targets are checked for the second. Exit status 1 when a target is missed.
# Settings (environment): BENCH_QOR_PORT (28989), BENCH_QOR_PORT2 (the second build, 28991),
# BENCH_NGINX_PORT (28990, the file), BENCH_NGINX_PORT2 (28992, `return 200`),
# BENCH_CONNECTIONS ("1 64 1000"), BENCH_CLIENT_CPUS / BENCH_SERVER_CPUS (taskset lists).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/version_bench_lib.sh
bench_args "$@"
read -r -a conn_counts <<<"${BENCH_CONNECTIONS:-1 64 1000}"
qor_ports=("${BENCH_QOR_PORT:-28989}" "${BENCH_QOR_PORT2:-28991}")
nginx_ports=("${BENCH_NGINX_PORT:-28990}" "${BENCH_NGINX_PORT2:-28992}")

bench_tools wrk nginx curl taskset
bench_builds
qor_ports=("${qor_ports[@]:0:${#builds[@]}}")
bench_ports_free "${qor_ports[@]}" "${nginx_ports[@]}"
bench_cpus
# wrk's connections and the servers' with them; nginx's workers take 4,096 each.
max_conns=$(printf '%s\n' "${conn_counts[@]}" | sort -n | tail -1)
bench_nofile $((max_conns + 1024))
# wrk_cmd <connections>: the wrk command, no more threads than connections or client CPUs.
wrk_cmd() { echo "taskset -c $client_cpus wrk -t$((client_count < $1 ? client_count : $1)) -c$1"; }

# Each QorCard with its own data folder; HTTPS and socket.io on any free port (HTTPS has no
# certificate here and stays off). Its I/O threads are counted under a first load.
io_threads=()
for i in "${!builds[@]}"; do
  printf -v config '[Ports]\r\nwebapiPort: %s\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: 0\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' "${qor_ports[$i]}"
  qor_start "$i" "$config" "http://127.0.0.1:${qor_ports[$i]}/api/Version"
  # shellcheck disable=SC2046
  io_threads[i]=$(busy_threads "${qor_pids[$i]}" $(wrk_cmd 64) -d2s "http://127.0.0.1:${qor_ports[$i]}/api/Version")
done
bench_nginx_answer
nginx_start "$workers" "server {
    listen 127.0.0.1:${nginx_ports[0]} reuseport;
    $nginx_file_location
  }
  server {
    listen 127.0.0.1:${nginx_ports[1]} reuseport;
    $nginx_return_location
  }"

names=("${labels[@]}" "nginx file" "nginx return")
ports=("${qor_ports[@]}" "${nginx_ports[@]}")
urls=()
for p in "${ports[@]}"; do urls+=("http://127.0.0.1:$p/api/Version"); done
for side in $(seq "${#builds[@]}" $((${#names[@]} - 1))); do
  for _ in $(seq 100); do
    curl -sf "${urls[$side]}" >/dev/null && break
    sleep 0.05
  done
  cmp -s <(curl -s "${urls[$side]}") "$bench_tmp/www/version.json" || { echo "bench: ${names[$side]} does not serve the same bytes"; exit 2; }
  # shellcheck disable=SC2046
  $(wrk_cmd 64) -d2s "${urls[$side]}" >/dev/null  # warm-up
done

# measure <side> <connections>: one turn of wrk; records and prints requests/s, p50, p99, CPU per
# request, the errors and the CPU of each worker or I/O thread.
measure() {
  local side=$1 conns=$2 requests rps p50 p99 cpu read bad other
  local -a cmd
  read -r -a cmd < <(wrk_cmd "$conns")
  turn "$side" "${ports[$side]}" "$conns" "${cmd[@]}" -d"${seconds}s" --latency "${urls[$side]}"
  requests=$(awk '/ requests in / {print $1}' <<<"$turn_out")
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$turn_out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$turn_out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$turn_out")")
  cpu=$(cpu_per_request "$turn_ticks" "$requests")
  read -r read bad other < <(awk '/^  Non-2xx/ {s += $NF}
    /^  Socket errors/ {gsub(/,/, ""); r += $6; o += $4 + $8 + $10}
    END {print r + 0, s + 0, o + 0}' <<<"$turn_out")
  record "$side.$conns" "$rps" "$p50" "$p99" "$cpu" "$read" "$turn_resets" "$bad" "$other"
  printf 'round %d  %4d conns  %-14s %7s req/s  p50 %7s ms  p99 %7s ms  %6s us CPU/request  %s%s\n' "$round" \
    "$conns" "${names[$side]}" "$rps" "$p50" "$p99" "$cpu" "$turn_shares" \
    "$(turn_errors "$read" "$turn_resets" "$bad" "$other")"
}

echo "bench: /api/Version over keep-alive HTTP/1.1 at ${conn_counts[*]} connections; $rounds rounds of ${seconds}s per side, the order turned every round"
echo "bench: $(nproc) CPUs ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), $pinned: wrk on CPUs $client_cpus, the servers on CPUs $server_cpus"
echo "bench: load average at the start $(cut -d' ' -f1-3 /proc/loadavg); open files up to $(ulimit -Sn)"
for i in "${!builds[@]}"; do echo "bench: ${labels[$i]} (${builds[$i]}): ${io_threads[$i]} I/O threads"; done
echo "bench: nginx $(nginx -v 2>&1 | sed 's/.*\///'): $workers workers (reuseport), the same bytes as a static file and as \`return 200\` with QorCard's headers"
for side in "${!names[@]}"; do echo "bench: ${names[$side]}: reply of $(reply_bytes "${urls[$side]}") bytes"; done
((resets_counted)) || echo "bench: resets not counted (perf's tcp tracepoints need root)"
for ((round = 1; round <= rounds; round++)); do
  for conns in "${conn_counts[@]}"; do
    for side in $(order "$round" "${#names[@]}"); do measure "$side" "$conns"; done
  done
done
echo "bench: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

last=$((${#builds[@]} - 1)) file=${#builds[@]} ret=$((${#builds[@]} + 1))
for conns in "${conn_counts[@]}"; do
  printf '\n%d connections\n' "$conns"
  summary_head 14
  for side in "${!names[@]}"; do printf '%-14s ' "${names[$side]}"; summary "$side.$conns"; done
  if ((${#builds[@]} == 2)); then after_before " at $conns connections" "1.$conns" "0.$conns"; fi
  printf '%s/nginx file (medians): requests/s %s, p99 %s, CPU per request %s; /nginx return: requests/s %s, p99 %s, CPU per request %s\n' \
    "${labels[$last]}" \
    "$(div "$(median "$last.$conns" 1)" "$(median "$file.$conns" 1)")" "$(div "$(median "$last.$conns" 3)" "$(median "$file.$conns" 3)")" \
    "$(div "$(median "$last.$conns" 4)" "$(median "$file.$conns" 4)")" \
    "$(div "$(median "$last.$conns" 1)" "$(median "$ret.$conns" 1)")" "$(div "$(median "$last.$conns" 3)" "$(median "$ret.$conns" 3)")" \
    "$(div "$(median "$last.$conns" 4)" "$(median "$ret.$conns" 4)")"
done

echo
for conns in "${conn_counts[@]}"; do
  q_cpu=$(median "$last.$conns" 4) q_p99=$(median "$last.$conns" 3)
  f_cpu=$(median "$file.$conns" 4) f_p99=$(median "$file.$conns" 3) r_cpu=$(median "$ret.$conns" 4)
  if ((conns == 64)); then
    target "64 connections: CPU per request $q_cpu us <= nginx file $f_cpu us" "$q_cpu <= $f_cpu"
    target "64 connections: CPU per request $q_cpu us <= 1.3 x nginx return $r_cpu us" "$q_cpu <= 1.3 * $r_cpu"
    target "64 connections: p99 $q_p99 ms <= nginx file $f_p99 ms" "$q_p99 <= $f_p99"
  elif ((conns == 1000)); then
    target "1000 connections: $(errors "$last.$conns") errors (none)" "$(errors "$last.$conns") == 0"
    target "1000 connections: p99 $q_p99 ms <= 2 x nginx file $f_p99 ms" "$q_p99 <= 2 * $f_p99"
  fi
done
if ((missed)); then echo "bench: targets MISSED"; exit 1; fi
echo "bench: targets met"
