#!/usr/bin/env bash
# Instructions a request of /api/Version over one keep-alive HTTP/1.1 connection, counted by
# callgrind: QorCard (each build given, else this tree's release build) beside nginx (one process,
# no master) serving the same bytes as a static file and as `return 200` with QorCard's headers.
# A count is not moved by the load of a shared machine as times are, so it is the figure to
# compare builds by. Each server is warmed with 2,000 requests; then callgrind counts the
# instructions of all its threads over N requests (h2load, one connection), and over as long again
# with no request, which is taken off as the server's idle work (timers, other loops).
# Usage: bench/http_callgrind.sh [--requests N] [BUILD...]   (N: 20,000)
# Settings (environment): BENCH_QOR_PORT (28989, and up for further builds), BENCH_NGINX_PORT
# (28990, the file), BENCH_NGINX_PORT2 (28992, `return 200`).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/version_bench_lib.sh
requests=20000 builds=()
while (($#)); do
  case $1 in
    --requests)
      [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [--requests N] [BUILD...]" >&2; exit 2; }
      requests=$2
      shift 2
      ;;
    -*) echo "usage: $0 [--requests N] [BUILD...]" >&2; exit 2 ;;
    *)
      builds+=("$1")
      shift
      ;;
  esac
done
bench_tools valgrind callgrind_control h2load nginx curl taskset
given=${#builds[@]}
bench_builds
if ((given)); then
  labels=()
  for b in "${builds[@]}"; do labels+=("QorCard ($b)"); done
fi
qor_port0=${BENCH_QOR_PORT:-28989}
nginx_ports=("${BENCH_NGINX_PORT:-28990}" "${BENCH_NGINX_PORT2:-28992}")
bench_cpus

# count <pid> <url> <name>: prints the instructions a request of the callgrind-run process <pid>.
count() {
  local pid=$1 url=$2 name=$3 out t0 t1 load idle
  h2load --h1 -n 2000 -c 1 -t 1 "$url" >/dev/null
  callgrind_control -i on "$pid" >/dev/null 2>&1
  callgrind_control -z "$pid" >/dev/null 2>&1
  t0=$(date +%s%N)
  out=$(h2load --h1 -n "$requests" -c 1 -t 1 "$url")
  t1=$(date +%s%N)
  grep -q "requests: $requests total, $requests started, $requests done, $requests succeeded" <<<"$out" ||
    { echo "$out"; echo "bench: $name: failed requests"; exit 2; }
  callgrind_control -d "$pid" >/dev/null 2>&1
  load=$(dump_total "$pid")
  sleep "$(awk -v n=$((t1 - t0)) 'BEGIN {printf "%.3f", n / 1e9}')"
  callgrind_control -d "$pid" >/dev/null 2>&1
  idle=$(dump_total "$pid")
  callgrind_control -i off "$pid" >/dev/null 2>&1
  printf '%-28s %9.0f instructions a request (%.0f in all, %.0f idle over %.1f s taken off)\n' "$name" \
    "$(awk -v l="$load" -v i="$idle" -v n="$requests" 'BEGIN {print (l - i) / n}')" "$load" "$idle" \
    "$(awk -v n=$((t1 - t0)) 'BEGIN {print n / 1e9}')"
}
# dump_total <pid>: the instructions in the dump of the process (callgrind.<pid>.<number>; each
# is removed once read, so there is one).
dump_total() {
  local f=("$bench_tmp"/callgrind."$1".*)
  [[ ${#f[@]} == 1 && -f ${f[0]} ]] || { echo "bench: no one dump of callgrind: ${f[*]}" >&2; exit 2; }
  awk '/^(summary|totals):/ {print $2; exit}' "${f[0]}"
  rm -f "${f[0]}"
}
callgrind=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$bench_tmp/callgrind.%p")

echo "bench: /api/Version over one keep-alive HTTP/1.1 connection, $requests requests a server under callgrind ($(valgrind --version))"
echo "bench: $(nproc) CPUs ($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), load average $(cut -d' ' -f1-3 /proc/loadavg)"
qor_wrap=("${callgrind[@]}") qor_wait=1200 io_threads=()
for i in "${!builds[@]}"; do
  port=$((qor_port0 + 2 * i))
  bench_ports_free "$port"
  printf -v config '[Ports]\r\nwebapiPort: %s\r\nsocketioPort: 0\r\n[Https]\r\nwebapiPort: 0\r\n[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n' "$port"
  qor_start "$i" "$config" "http://127.0.0.1:$port/api/Version"
  count "${qor_pids[$i]}" "http://127.0.0.1:$port/api/Version" "${labels[$i]}"
  kill "${qor_pids[$i]}"
  wait "${qor_pids[$i]}" || true
  io_threads[i]=1
done

bench_ports_free "${nginx_ports[@]}"
bench_nginx_answer
nginx_conf 1 "server {
    listen 127.0.0.1:${nginx_ports[0]};
    $nginx_file_location
  }
  server {
    listen 127.0.0.1:${nginx_ports[1]};
    $nginx_return_location
  }"
echo 'master_process off;' >>"$bench_tmp/nginx/nginx.conf"
taskset -c "$server_cpus" "${callgrind[@]}" nginx -e "$bench_tmp/nginx/error.log" -c "$bench_tmp/nginx/nginx.conf" \
  -p "$bench_tmp/nginx" >"$bench_tmp/nginx/valgrind.log" 2>&1 &
nginx_pid=$!
names=("nginx file" "nginx return")
for k in 0 1; do
  url="http://127.0.0.1:${nginx_ports[$k]}/api/Version"
  for _ in $(seq 1200); do
    curl -sf "$url" -o "$bench_tmp/nginx.answer" && break
    sleep 0.05
  done
  cmp -s "$bench_tmp/nginx.answer" "$bench_tmp/www/version.json" || { echo "bench: ${names[$k]} does not serve the same bytes"; cat "$bench_tmp/nginx/valgrind.log"; exit 2; }
  count "$nginx_pid" "$url" "${names[$k]}"
done
