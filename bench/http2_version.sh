#!/usr/bin/env bash
# /api/Version of QorCard over HTTPS on loopback, measured with h2load on 64 connections: HTTP/2
# with 1 and with 8 streams a connection and HTTP/1.1 over TLS, beside nginx with the same
# certificate and as many workers as QorCard has I/O threads (each worker its own listening
# socket, reuseport), in two servers: one serving the same bytes as a static file, one answering
# them with `return 200` and QorCard's headers. TLS 1.3 with one cipher on every side (the client
# offers nothing else; nginx allows nothing else). The sides take turns of a few seconds over
# several rounds; h2load runs on CPUs of its own, the servers on the others. Reported per side and
# protocol: requests/s, p50 and p99 latency (from h2load's per-request log), the process CPU time
# (user and system) per request, each as the median and the spread over the rounds, and the
# errors summed over the rounds (requests failed, resets the server sent where perf may count
# them, replies not 2xx, of the failed those timed out). Every turn prints each nginx worker's and
# QorCard I/O thread's CPU; a turn whose nginx workers are unbalanced by more than 20 % is
# repeated, and the run refused if they stay so.
# Targets, on the medians: HTTP/2 with 8 streams a connection at least as many requests per
# second as HTTP/1.1; QorCard at least 0.7 x nginx serving the file over HTTP/2 (1.0 x the aim)
# and 0.9 x over HTTP/1.1; no errors.
# Usage: bench/http2_version.sh [--rounds N] [--compare BEFORE_BUILD AFTER_BUILD] [seconds]
#   seconds: of each side and protocol in each round (4); rounds: 5. With --compare the two
#   builds' QorCards take turns with nginx in the same rounds, and the targets are checked for the
#   second. Exit status 1 when a target is missed.
# Settings (environment): BENCH_QOR_TLS_PORT (29199), BENCH_QOR_TLS_PORT2 (the second build,
# 29201), BENCH_NGINX_TLS_PORT (29200, the file), BENCH_NGINX_TLS_PORT2 (29202, `return 200`),
# BENCH_CLIENT_CPUS / BENCH_SERVER_CPUS (taskset lists). The ports lie below the kernel's range
# of ports for outgoing connections, so that no other program's client socket holds one.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/version_bench_lib.sh
bench_args "$@"
qor_ports=("${BENCH_QOR_TLS_PORT:-29199}" "${BENCH_QOR_TLS_PORT2:-29201}")
nginx_ports=("${BENCH_NGINX_TLS_PORT:-29200}" "${BENCH_NGINX_TLS_PORT2:-29202}")
tls_cipher=TLS_AES_128_GCM_SHA256

bench_tools h2load nginx curl openssl taskset
bench_builds
qor_ports=("${qor_ports[@]:0:${#builds[@]}}")
bench_ports_free "${qor_ports[@]}" "${nginx_ports[@]}"
bench_cpus

# h2load offers TLS 1.3 only (its own OpenSSL configuration) and one cipher.
cat >"$bench_tmp/client-openssl.cnf" <<CNF
openssl_conf = conf
[conf]
ssl_conf = ssl
[ssl]
system_default = tls13
[tls13]
MinProtocol = TLSv1.3
CNF
h2load_cmd=(env OPENSSL_CONF="$bench_tmp/client-openssl.cnf" taskset -c "$client_cpus" h2load
  --tls13-ciphers="$tls_cipher")
h2load() { "${h2load_cmd[@]}" "$@"; }
# The protocols: their h2load arguments, h2load threads no more than client CPUs. All on 64
# connections: with fewer, the kernel's hash of reuseport leaves some nginx worker without one.
protos=(h2-1 h2-8 h1)
proto_names=("HTTP/2, 1 stream a conn" "HTTP/2, 8 streams a conn" "HTTP/1.1")
h2load_threads=$((client_count < 64 ? client_count : 64))
proto_args=("-c 64 -m 1 -t $h2load_threads" "-c 64 -m 8 -t $h2load_threads" "--h1 -c 64 -t $h2load_threads")

# Each QorCard with its own data folder and the one certificate; plain HTTP and socket.io on any
# free port. Its I/O threads are counted under a first load.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$bench_tmp/server.key" -out "$bench_tmp/server.crt" >/dev/null 2>&1
io_threads=()
for i in "${!builds[@]}"; do
  url="https://127.0.0.1:${qor_ports[$i]}/api/Version"
  printf -v config '[Ports]\r\nwebapiPort: 0\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: %s\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' "${qor_ports[$i]}"
  qor_start "$i" "$config" "$url"
  [[ $(curl -sk --http2 -o /dev/null -w '%{http_version}' "$url") == 2 ]] || { echo "bench: ${labels[$i]}: no h2 agreed"; exit 2; }
  # shellcheck disable=SC2086
  io_threads[i]=$(busy_threads "${qor_pids[$i]}" h2load -D 2 ${proto_args[2]} "$url")
  # shellcheck disable=SC2086
  h2load -D 2 ${proto_args[1]} "$url" >/dev/null  # warm-up
done
bench_nginx_answer
tls="ssl_certificate $bench_tmp/server.crt;
    ssl_certificate_key $bench_tmp/server.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites $tls_cipher;"
nginx_start "$workers" "server {
    listen 127.0.0.1:${nginx_ports[0]} ssl http2 reuseport;
    $tls
    $nginx_file_location
  }
  server {
    listen 127.0.0.1:${nginx_ports[1]} ssl http2 reuseport;
    $tls
    $nginx_return_location
  }"

names=("${labels[@]}" "nginx file" "nginx return")
ports=("${qor_ports[@]}" "${nginx_ports[@]}")
urls=()
for p in "${ports[@]}"; do urls+=("https://127.0.0.1:$p/api/Version"); done
for side in $(seq "${#builds[@]}" $((${#names[@]} - 1))); do
  for _ in $(seq 100); do
    curl -skf --http2 "${urls[$side]}" >/dev/null && break
    sleep 0.05
  done
  cmp -s <(curl -sk --http2 "${urls[$side]}") "$bench_tmp/www/version.json" || { echo "bench: ${names[$side]} does not serve the same bytes"; exit 2; }
  for a in "${proto_args[@]}"; do
    # shellcheck disable=SC2086
    h2load -D 2 $a "${urls[$side]}" >/dev/null  # warm-up
  done
done

# measure <side> <protocol index>: one turn of h2load; records and prints requests/s, p50, p99,
# CPU per request, the errors and the CPU of each worker or I/O thread. The TLS session of every
# side must be the same.
tls_seen=""
measure() {
  local side=$1 p=$2 requests rps p50 p99 cpu tls read bad other k log=$bench_tmp/requests.log
  local -a args
  read -r -a args <<<"${proto_args[$p]}"
  turn "$side" "${ports[$side]}" 64 "${h2load_cmd[@]}" -D "$seconds" "${args[@]}" --log-file="$log" "${urls[$side]}"
  # Protocol, cipher and key exchange group, wherever in a line they stand (h2load's threads may
  # print into one another's lines); one that is not printed is not compared.
  tls=$(awk 'match($0, /TLS Protocol: [^ ]+/) {p = substr($0, RSTART + 14, RLENGTH - 14)}
    match($0, /Cipher: [^ ]+/) {c = substr($0, RSTART + 8, RLENGTH - 8)}
    match($0, /Server Temp Key: [^ ]+/) {k = substr($0, RSTART + 17, RLENGTH - 17)}
    END {print p "|" c "|" k}' <<<"$turn_out")
  [[ $tls == TLSv1.3\|* ]] || { echo "$turn_out"; echo "bench: ${names[$side]} agreed ${tls//|/, }"; exit 2; }
  local -a now seen
  IFS='|' read -r -a now <<<"$tls|"
  IFS='|' read -r -a seen <<<"${tls_seen:-$tls}|"
  for k in 0 1 2; do
    if [[ -n ${now[k]} && -n ${seen[k]} && ${now[k]} != "${seen[k]}" ]]; then
      echo "bench: ${names[$side]} agreed ${tls//|/, }, an earlier side ${tls_seen//|/, }"
      exit 2
    fi
    [[ -n ${seen[k]} ]] || seen[k]=${now[k]}
  done
  tls_seen="${seen[0]}|${seen[1]}|${seen[2]}"
  # requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout; the timed
  # out are among the errored, which are the failed but for a bad status.
  read -r requests read other < <(awk '/^requests:/ {e = $12 - $14; print $8, (e > 0 ? e : 0), $14}' <<<"$turn_out")
  bad=$(awk '/^status codes:/ {print $5 + $7 + $9}' <<<"$turn_out")
  rps=$(awk '/^finished in/ {gsub(/,/, ""); printf "%.0f", $4}' <<<"$turn_out")
  read -r p50 p99 < <(awk -F'\t' '$2 >= 200 && $2 < 300 {print $3}' "$log" | sort -n | awk '
    {v[NR] = $1} END {printf "%.3f %.3f\n", v[int(NR * 0.5) + 1] / 1000, v[int(NR * 0.99) + 1] / 1000}')
  rm -f "$log"
  cpu=$(cpu_per_request "$turn_ticks" "$requests")
  record "$side.$p" "$rps" "$p50" "$p99" "$cpu" "$read" "$turn_resets" "$bad" "$other"
  printf 'round %d  %-4s  %-14s %7s req/s  p50 %7s ms  p99 %7s ms  %6s us CPU/request  %s%s\n' "$round" \
    "${protos[$p]}" "${names[$side]}" "$rps" "$p50" "$p99" "$cpu" "$turn_shares" \
    "$(turn_errors "$read" "$turn_resets" "$bad" "$other")"
}

echo "bench: /api/Version over TLS on 64 connections: ${proto_names[*]}; $rounds rounds of ${seconds}s per side and protocol, the order of the sides turned every round"
echo "bench: $(nproc) CPUs ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), $pinned: h2load on CPUs $client_cpus, the servers on CPUs $server_cpus"
echo "bench: load average at the start $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!builds[@]}"; do echo "bench: ${labels[$i]} (${builds[$i]}): ${io_threads[$i]} I/O threads"; done
echo "bench: nginx $(nginx -v 2>&1 | sed 's/.*\///'): $workers workers (reuseport), the same certificate, the same bytes as a static file and as \`return 200\` with QorCard's headers"
for side in "${!names[@]}"; do echo "bench: ${names[$side]}: reply of $(reply_bytes "${urls[$side]}") bytes (HTTP/1.1)"; done
((resets_counted)) || echo "bench: resets not counted (perf's tcp tracepoints need root)"
for ((round = 1; round <= rounds; round++)); do
  for p in "${!protos[@]}"; do
    for side in $(order "$round" "${#names[@]}"); do measure "$side" "$p"; done
  done
done
echo "bench: TLS on every side: ${tls_seen//|/, }"
echo "bench: load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"

last=$((${#builds[@]} - 1)) file=${#builds[@]} ret=$((${#builds[@]} + 1))
for p in "${!protos[@]}"; do
  printf '\n%s\n' "${proto_names[$p]}"
  summary_head 14
  for side in "${!names[@]}"; do printf '%-14s ' "${names[$side]}"; summary "$side.$p"; done
  if ((${#builds[@]} == 2)); then after_before " ${protos[$p]}" "1.$p" "0.$p"; fi
  printf '%s/nginx file (medians): requests/s %s, p99 %s, CPU per request %s; /nginx return: requests/s %s, p99 %s, CPU per request %s\n' \
    "${labels[$last]}" \
    "$(div "$(median "$last.$p" 1)" "$(median "$file.$p" 1)")" "$(div "$(median "$last.$p" 3)" "$(median "$file.$p" 3)")" \
    "$(div "$(median "$last.$p" 4)" "$(median "$file.$p" 4)")" \
    "$(div "$(median "$last.$p" 1)" "$(median "$ret.$p" 1)")" "$(div "$(median "$last.$p" 3)" "$(median "$ret.$p" 3)")" \
    "$(div "$(median "$last.$p" 4)" "$(median "$ret.$p" 4)")"
done

echo
h2=$(median "$last.1" 1) h1=$(median "$last.2" 1)
target "HTTP/2 8 streams $h2 req/s >= HTTP/1.1 $h1 req/s" "$h2 >= $h1"
target "HTTP/2 8 streams $(div "$h2" "$(median "$file.1" 1)") x nginx file's req/s (>= 0.7, aim 1.0)" "$h2 >= 0.7 * $(median "$file.1" 1)"
target "HTTP/1.1 $(div "$h1" "$(median "$file.2" 1)") x nginx file's req/s (>= 0.9)" "$h1 >= 0.9 * $(median "$file.2" 1)"
for p in "${!protos[@]}"; do target "${proto_names[$p]}: $(errors "$last.$p") errors (none)" "$(errors "$last.$p") == 0"; done
if ((missed)); then echo "bench: targets MISSED"; exit 1; fi
echo "bench: targets met"
