#!/usr/bin/env bash
# /api/Version of QorCard over HTTPS on loopback, measured with h2load: HTTP/2 with 64 streams on
# 8 connections and HTTP/1.1 over TLS on 64 keep-alive connections, both beside nginx serving the
# same bytes as a static file with the same certificate and as many workers as QorCard has I/O
# threads. TLS 1.3 with one cipher on both sides (the client offers nothing else; nginx allows
# nothing else). The sides take turns of a few seconds over several rounds; h2load runs on CPUs of
# its own, the servers on the others. Reported per side and protocol: requests/s, p50 and p99
# latency (from h2load's per-request log) and the process CPU time (user and system) per request,
# each as the median and the spread over the rounds.
# Targets, on the medians: HTTP/2 at least as many requests per second as HTTP/1.1; QorCard at
# least 0.7 x nginx's requests per second over each protocol (1.0 x the aim).
# Usage: bench/http2_version.sh [--rounds N] [--compare BEFORE_BUILD AFTER_BUILD] [seconds]
#   seconds: of each side and protocol in each round (4); rounds: 5. With --compare the two
#   builds' QorCards take turns with nginx in the same rounds, and the targets are checked for the
#   second. Exit status 1 when a target is missed.
# Settings (environment): BENCH_QOR_TLS_PORT (39199), BENCH_QOR_TLS_PORT2 (the second build,
# 39201), BENCH_NGINX_TLS_PORT (39200), BENCH_CLIENT_CPUS / BENCH_SERVER_CPUS (taskset lists).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/version_bench_lib.sh
bench_args "$@"
qor_ports=("${BENCH_QOR_TLS_PORT:-39199}" "${BENCH_QOR_TLS_PORT2:-39201}")
nginx_port=${BENCH_NGINX_TLS_PORT:-39200}
tls_cipher=TLS_AES_128_GCM_SHA256

bench_tools h2load nginx curl openssl taskset
bench_builds
qor_ports=("${qor_ports[@]:0:${#builds[@]}}")
bench_ports_free "${qor_ports[@]}" "$nginx_port"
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
h2load() {
  OPENSSL_CONF="$bench_tmp/client-openssl.cnf" taskset -c "$client_cpus" h2load \
    --tls13-ciphers="$tls_cipher" "$@"
}
# The protocols: their h2load arguments, h2load threads no more than connections or client CPUs.
protos=(h2 h1)
proto_names=("HTTP/2, 64 streams on 8 conns" "HTTP/1.1, 64 connections")
proto_args=("-c 8 -m 8 -t $((client_count < 8 ? client_count : 8))" "--h1 -c 64 -t $((client_count < 64 ? client_count : 64))")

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
  io_threads[i]=$(busy_threads "${qor_pids[$i]}" h2load -D 2 ${proto_args[1]} "$url")
  # shellcheck disable=SC2086
  h2load -D 2 ${proto_args[0]} "$url" >/dev/null  # warm-up
done
bench_nginx_answer
nginx_start "$workers" "server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $bench_tmp/server.crt;
    ssl_certificate_key $bench_tmp/server.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites $tls_cipher;
    root $bench_tmp/www;
    location / { default_type \"application/json; charset=utf-8\"; }
  }"
nginx_url="https://127.0.0.1:$nginx_port/version.json"
for _ in $(seq 100); do
  curl -skf --http2 "$nginx_url" >/dev/null && break
  sleep 0.05
done
cmp -s <(curl -sk --http2 "$nginx_url") "$bench_tmp/www/version.json" || { echo "bench: nginx does not serve the same bytes"; exit 2; }
for a in "${proto_args[@]}"; do
  # shellcheck disable=SC2086
  h2load -D 2 $a "$nginx_url" >/dev/null  # warm-up
done

names=("${labels[@]}" nginx)
urls=()
for i in "${!builds[@]}"; do urls+=("https://127.0.0.1:${qor_ports[$i]}/api/Version"); done
urls+=("$nginx_url")

# measure <side> <protocol index>: one turn of h2load; records and prints requests/s, p50, p99
# and CPU per request. Any failed request fails the run. The TLS session of every side must be
# the same.
tls_seen=""
measure() {
  local side=$1 p=$2 out t0 t1 requests rps p50 p99 cpu tls log=$bench_tmp/requests.log
  local -a pids
  read -r -a pids < <(pids_of "$side")
  t0=$(cpu_ticks "${pids[@]}")
  # shellcheck disable=SC2086
  out=$(h2load -D "$seconds" ${proto_args[$p]} --log-file="$log" "${urls[$side]}")
  t1=$(cpu_ticks "${pids[@]}")
  grep -Eq 'requests: .* 0 failed, 0 errored' <<<"$out" || { echo "$out"; echo "bench: failed requests"; exit 2; }
  # Protocol, cipher and key exchange group (h2load's threads may print into the end of a line).
  tls=$(awk '/^TLS Protocol:/ {p = $3} /^Cipher:/ {c = $2} /^Server Temp Key:/ {k = $4} END {print p ", " c ", " k}' <<<"$out")
  [[ $tls == TLSv1.3,* ]] || { echo "bench: ${names[$side]} agreed $tls"; exit 2; }
  if [[ -z $tls_seen ]]; then
    tls_seen=$tls
  elif [[ $tls != "$tls_seen" ]]; then
    echo "bench: ${names[$side]} agreed $tls, an earlier side $tls_seen"
    exit 2
  fi
  requests=$(awk '/^requests:/ {print $8}' <<<"$out")
  rps=$(awk '/^finished in/ {gsub(/,/, ""); printf "%.0f", $4}' <<<"$out")
  read -r p50 p99 < <(awk -F'\t' '$2 == 200 {print $3}' "$log" | sort -n | awk '
    {v[NR] = $1} END {printf "%.3f %.3f\n", v[int(NR * 0.5) + 1] / 1000, v[int(NR * 0.99) + 1] / 1000}')
  rm -f "$log"
  cpu=$(cpu_per_request $((t1 - t0)) "$requests")
  record "$side.$p" "$rps" "$p50" "$p99" "$cpu"
  printf 'round %d  %-16s %-4s %9s req/s  p50 %6s ms  p99 %6s ms  %7s us CPU/request\n' "$round" "${names[$side]}" \
    "${protos[$p]}" "$rps" "$p50" "$p99" "$cpu"
}

echo "bench: /api/Version over TLS; $rounds rounds of ${seconds}s per side and protocol, the order of the sides turned every round"
echo "bench: $(nproc) CPUs, $pinned: h2load on CPUs $client_cpus, the servers on CPUs $server_cpus"
for i in "${!builds[@]}"; do echo "bench: ${labels[$i]} (${builds[$i]}): ${io_threads[$i]} I/O threads"; done
echo "bench: nginx: $workers workers, the same bytes as a static file, the same certificate"
for ((round = 1; round <= rounds; round++)); do
  for p in "${!protos[@]}"; do
    for side in $(order "$round" "${#names[@]}"); do measure "$side" "$p"; done
  done
done
echo "bench: TLS on every side: $tls_seen"

last=$((${#builds[@]} - 1)) ngx=${#builds[@]}
printf '\n%-18s %-30s %-26s%-26s%-26s%-26s\n' "median [min..max]" "" "requests/s" "p50 ms" "p99 ms" "CPU us/request"
for p in "${!protos[@]}"; do
  for side in "${!names[@]}"; do printf '%-18s %-30s ' "${names[$side]}" "${proto_names[$p]}"; summary "$side.$p"; done
done
if ((${#builds[@]} == 2)); then
  for p in "${!protos[@]}"; do after_before " ${protos[$p]}" "1.$p" "0.$p"; done
fi
ratio=$(div "$(median "$last.0" 1)" "$(median "$last.1" 1)")
h2_vs_nginx=$(div "$(median "$last.0" 1)" "$(median "$ngx.0" 1)")
h1_vs_nginx=$(div "$(median "$last.1" 1)" "$(median "$ngx.1" 1)")
printf '%s (medians): h2/h1 requests/s %s (target >= 1.0); /nginx h2 %s, HTTP/1.1 %s (target >= 0.7, aim 1.0); CPU per request /nginx h2 %s, HTTP/1.1 %s\n' \
  "${labels[$last]}" "$ratio" "$h2_vs_nginx" "$h1_vs_nginx" \
  "$(div "$(median "$last.0" 4)" "$(median "$ngx.0" 4)")" "$(div "$(median "$last.1" 4)" "$(median "$ngx.1" 4)")"

ok=$(awk -v r="$ratio" -v a="$h2_vs_nginx" -v b="$h1_vs_nginx" 'BEGIN {print (r >= 1.0 && a >= 0.7 && b >= 0.7) ? 1 : 0}')
if ((ok)); then echo "bench: targets met"; else echo "bench: targets MISSED"; exit 1; fi
