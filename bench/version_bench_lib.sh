# shellcheck shell=bash disable=SC2034  # sets variables for the script that sources it
# Shared by bench/http_version.sh and bench/http2_version.sh (sourced, not run): the arguments,
# the split of the CPUs between the load generator and the servers, QorCard and nginx started
# pinned (nginx with QorCard's reply as a file and as `return 200`), one turn of a load with its
# process CPU time from /proc, the CPU of each nginx worker and QorCard I/O thread and the resets
# the server sent, the summary over the rounds and the targets.
#
# The sides run in turns of a few seconds, several rounds, the order turned every round, so
# that the load of a shared machine falls on each alike; the spread over the rounds says how much
# it moved.

bench_usage() {
  echo "usage: $0 [--rounds N] [--compare BEFORE_BUILD AFTER_BUILD] [seconds per side and round]" >&2
  exit 2
}

# bench_args "$@": sets rounds, seconds and builds (the build folders of the QorCards measured).
bench_args() {
  rounds=5 seconds=4 builds=()
  while (($#)); do
    case $1 in
      --rounds)
        [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || bench_usage
        rounds=$2
        shift 2
        ;;
      --compare)
        (($# >= 3)) || bench_usage
        builds=("$2" "$3")
        shift 3
        ;;
      [1-9]*)
        [[ $1 =~ ^[1-9][0-9]*$ ]] || bench_usage
        seconds=$1
        shift
        ;;
      *) bench_usage ;;
    esac
  done
}

# bench_tools <command>...: stops when one is missing.
bench_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "bench: $t is missing (./setup.sh bench installs it)"; exit 2; }
  done
}

# bench_builds: without --compare, builds this tree's release QorCard; sets labels (one per build).
bench_builds() {
  local b
  if ((${#builds[@]} == 0)); then
    cmake --preset release >/dev/null
    cmake --build --preset release -j "${QOR_BUILD_JOBS:-4}" --target QorCard >/dev/null
    builds=(build/release)
    labels=(QorCard)
  else
    labels=("QorCard before" "QorCard after")
  fi
  for b in "${builds[@]}"; do
    [[ -x $b/bin/QorCard ]] || { echo "bench: no $b/bin/QorCard"; exit 2; }
  done
}

# bench_ports_free <port>...
bench_ports_free() {
  local p
  for p in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "bench: port $p is in use (the ports are settings, see the script's head)"
      exit 2
    fi
  done
}

# bench_cpus: client_cpus (the load generator's) and server_cpus (QorCard's and nginx's), as
# taskset lists, and client_count. Half the CPUs this process may use go to each where there are at
# least 4; with fewer nothing is pinned. BENCH_CLIENT_CPUS and BENCH_SERVER_CPUS choose by hand.
bench_cpus() {
  local allowed
  allowed=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
  local -a all
  read -r -a all < <(awk -v l="$allowed" 'BEGIN {
    n = split(l, part, ",")
    for (i = 1; i <= n; i++) {
      if (split(part[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) printf "%d ", c } else printf "%d ", part[i]
    }
    print ""
  }')
  local n=${#all[@]} half
  if [[ -n ${BENCH_CLIENT_CPUS:-} || -n ${BENCH_SERVER_CPUS:-} ]]; then
    client_cpus=${BENCH_CLIENT_CPUS:-$allowed} server_cpus=${BENCH_SERVER_CPUS:-$allowed}
    pinned="by hand"
  elif ((n >= 4)); then
    half=$((n / 2))
    server_cpus=$(IFS=,; echo "${all[*]:0:n-half}")
    client_cpus=$(IFS=,; echo "${all[*]:n-half}")
    pinned="half each"
  else
    client_cpus=$allowed server_cpus=$allowed
    pinned="not pinned (fewer than 4 CPUs)"
  fi
  client_count=$(taskset -c "$client_cpus" nproc)
}

# qor_pids[i] for every build and nginx_pid: every process the script started is
# ended on exit, and the temp folder removed.
bench_tmp=$(mktemp -d)
chmod 755 "$bench_tmp"
qor_pids=() nginx_pid="" qor_wrap=()
bench_cleanup() {
  local p
  for p in "${qor_pids[@]}" $nginx_pid; do
    if kill "$p" 2>/dev/null; then wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# qor_start <index> <config.ini text> <url that answers once it runs>: starts build <index> on
# the server CPUs with a data folder of its own (the instance lock is in it) and waits for <url>
# to answer (qor_wait tries 0.05 s apart, 100), run by the command qor_wrap (an array, none) where
# that is set; its answer is left in $bench_tmp/qor<index>/answer, the answer's header (HTTP/1.1) in
# headers.
qor_start() {
  local i=$1 config=$2 url=$3 dir=$bench_tmp/qor$1 bin
  bin=$(cd "${builds[$i]}" && pwd)/bin/QorCard
  mkdir -p "$dir/app/Qoravint" "$dir/work"
  cp service/main.ico "$dir/work/"
  [[ -f $bench_tmp/server.crt ]] && cp "$bench_tmp/server.crt" "$bench_tmp/server.key" "$dir/app/Qoravint/"
  printf '%s' "$config" >"$dir/app/Qoravint/config.ini"
  # Headless: no display, so the log goes to its standard output.
  (cd "$dir/work" && APPDATA="$dir/app" exec env -u DISPLAY -u WAYLAND_DISPLAY taskset -c "$server_cpus" "${qor_wrap[@]}" "$bin" \
    >"$dir/qorcard.log" 2>&1) &
  qor_pids[i]=$!
  local _
  for _ in $(seq "${qor_wait:-100}"); do
    curl -skf --http1.1 "$url" -D "$dir/headers" -o "$dir/answer" && break
    sleep 0.05
  done
  [[ -s $dir/answer ]] || { echo "bench: ${labels[$i]} did not answer"; cat "$dir/qorcard.log"; exit 2; }
}

# nginx_conf <workers> <server blocks>: nginx's config, with a private prefix and temp folders
# under the temp folder, in $bench_tmp/nginx/nginx.conf.
nginx_conf() {
  local workers=$1 server=$2 d=$bench_tmp/nginx
  mkdir -p "$d"
  cat >"$d/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  client_body_temp_path $d/body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  $server
}
CONF
}

# nginx_start <workers> <server blocks>: nginx on the server CPUs with that config; nginx_workers
# lists its workers once they run.
nginx_start() {
  local workers=$1 d=$bench_tmp/nginx _
  nginx_conf "$@"
  taskset -c "$server_cpus" nginx -e "$d/error.log" -c "$d/nginx.conf" -p "$d" &
  nginx_pid=$!
  for _ in $(seq 100); do
    nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ' || true)
    (($(wc -w <<<"$nginx_workers") == workers)) && return
    sleep 0.05
  done
  echo "bench: nginx did not start its $workers workers"
  cat "$d/error.log"
  exit 2
}

# nginx_locations <body file> <headers file>: the two nginx servers' locations at /api/Version,
# the file itself and `return 200` of its bytes, both with the content type and the headers of
# QorCard's reply in <headers file> (curl -D) but Date, Content-Length and Connection, which nginx
# writes itself. Sets nginx_file_location and nginx_return_location.
nginx_locations() {
  local body=$1 headers=$2 line name value type="" add=""
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ $line == *:* && $line != HTTP/* ]] || continue
    name=${line%%:*} value=${line#*:}
    value=${value# }
    [[ $value != *[\"\\\$]* ]] || { echo "bench: header $name: a value nginx's config cannot hold"; exit 2; }
    case ${name,,} in
      content-type) type=$value ;;
      date | content-length | connection | keep-alive | transfer-encoding | server) ;;
      *) add+="add_header $name \"$value\" always; " ;;
    esac
  done <"$headers"
  [[ -n $type ]] || { echo "bench: QorCard's reply has no Content-Type"; exit 2; }
  [[ $(cat "$body") != *[\'\\\$]* ]] || { echo "bench: the reply's body cannot be put in nginx's config"; exit 2; }
  nginx_file_location="location = /api/Version { alias $body; default_type \"$type\"; $add}"
  nginx_return_location="location = /api/Version { default_type \"$type\"; $add return 200 '$(cat "$body")'; }"
}

# cpu_ticks <pid>...: user and system CPU time of the processes, in clock ticks.
cpu_ticks() {
  local p t=0 v
  for p; do
    v=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat")
    t=$((t + v))
  done
  echo "$t"
}

# bench_nofile <descriptors>: raises the soft limit of open files (for this script and all it
# starts: the load generator and every server alike) to at least <descriptors>.
bench_nofile() {
  local hard
  hard=$(ulimit -Hn)
  if [[ $hard != unlimited ]] && ((hard < $1)); then
    echo "bench: $1 open files wanted, the hard limit is $hard"
    exit 2
  fi
  local soft
  soft=$(ulimit -Sn)
  [[ $soft == unlimited ]] || ((soft >= $1)) || ulimit -Sn "$1"
}

# Resets sent by a server are counted where the client's sockets receive them (the kernel's
# tcp_receive_reset tracepoint, through perf, root only): the load generator's own counts do not
# tell a reset from a close.
resets_counted=0
if perf stat -a -x, -o /dev/null -e tcp:tcp_receive_reset --filter 'dport == 1' -- true 2>/dev/null; then
  resets_counted=1
fi

# side_ticks <side>: "id ticks busy-ns" of each thread of the side's QorCard, or of nginx's master
# and each worker: the CPU time in clock ticks, and the time on a CPU or waiting for one (the
# scheduler's run queue) in nanoseconds, which is the work the thread was given whether or not the
# machine's other load let it run.
side_ticks() {
  local w
  if (($1 < ${#builds[@]})); then
    for w in /proc/"${qor_pids[$1]}"/task/*; do thread_ticks "${w##*/}" "$w"; done
  else
    thread_ticks master "/proc/$nginx_pid"
    for w in $nginx_workers; do thread_ticks "$w" "/proc/$w"; done
  fi
}
# thread_ticks <id> <folder in /proc of a single-threaded process or a thread>
thread_ticks() {
  { cat "$2/stat" "$2/schedstat" 2>/dev/null || true; } |
    awk -v t="$1" 'NR == 1 {sub(/.*\) /, ""); c = $12 + $13} NR == 2 {print t, c, $1 + $2}'
}

# turn <side> <port> <connections> <command>...: one turn of the load command (an argument list,
# not a shell function) against the side. Sets turn_out (the command's output), turn_ticks (the
# side's CPU ticks), turn_resets (resets the side's port sent, "-" where not counted) and
# turn_shares (each nginx worker's or QorCard I/O thread's CPU, and the time it was busy, on a CPU
# or waiting for one, each in % of the turn). A turn whose nginx workers are unbalanced (the least
# busy below 80 % of the busiest) is repeated, up to 5 times, and then the run is refused: nginx
# is not to be compared with fewer workers than QorCard has I/O threads. The busy time, not the
# CPU time, is weighed: the machine's other load takes CPU from a worker that has its share of
# the work. With fewer than 4 connections a worker, the balance is not asked for.
turn() {
  local side=$1 port=$2 conns=$3 try t0 t1 row
  shift 3
  for try in 1 2 3 4 5; do
    side_ticks "$side" >"$bench_tmp/ticks0"
    t0=$(date +%s%N)
    if ((resets_counted)); then
      turn_out=$(perf stat -a -x, -o "$bench_tmp/resets" -e tcp:tcp_receive_reset --filter "dport == $port" -- "$@")
      turn_resets=$(awk -F, '$3 == "tcp:tcp_receive_reset" {print $1}' "$bench_tmp/resets")
    else
      turn_out=$("$@")
      turn_resets=-
    fi
    t1=$(date +%s%N)
    side_ticks "$side" >"$bench_tmp/ticks1"
    # Per thread or process: the ticks and busy nanoseconds of the turn, the busiest first.
    row=$(awk 'NR == FNR {c[$1] = $2; b[$1] = $3; next} {print $1, $2 - c[$1], $3 - b[$1]}' \
      "$bench_tmp/ticks0" "$bench_tmp/ticks1" | sort -k2,2nr | awk -v nginx=$((side >= ${#builds[@]})) \
      -v n="${io_threads[side]:-0}" -v hz="$(getconf CLK_TCK)" -v wall=$((t1 - t0)) '
        {tot += $2; if (nginx && $1 == "master") next; k++; if (!nginx && k > n) {rest += $2; next}
         cpu = cpu (k > 1 ? "/" : "") sprintf("%.0f", $2 / hz * 1e11 / wall)
         busy = busy (k > 1 ? "/" : "") sprintf("%.0f", $3 * 100 / wall)
         if (k == 1 || $3 > max) max = $3; if (k == 1 || $3 < min) min = $3}
        END {
          printf "%d\t%s %s %% of a CPU", tot, (nginx ? "workers" : "I/O threads"), cpu
          if (!nginx) printf " (other threads %.0f)", rest / hz * 1e11 / wall
          printf ", busy %s %%\t%d\n", busy, (max > 0 && min >= 0.8 * max)
        }')
    IFS=$'\t' read -r turn_ticks turn_shares balanced <<<"$row"
    if ((side < ${#builds[@]} || conns < 4 * workers || balanced)); then return; fi
    # shellcheck disable=SC2154  # round and names: the caller's
    printf 'round %d  %-16s unbalanced, %s: the turn again\n' "$round" "${names[$side]}" "$turn_shares"
  done
  echo "bench: nginx's workers unbalanced in 5 turns running: the run is refused"
  exit 2
}

# busy_threads <pid> <command>...: runs the command (a load on one of the process's ports) and
# counts the threads of the process that carried it: those that took at least a quarter of the
# CPU time of the busiest. Connections are dealt to the I/O threads in turn, so under a load of
# many connections these are the I/O threads.
busy_threads() {
  local pid=$1 before after
  shift
  before=$(task_ticks "$pid")
  "$@" >/dev/null
  after=$(task_ticks "$pid")
  awk 'NR == FNR {b[$1] = $2; next} {d[$1] = $2 - b[$1]; if (d[$1] > m) m = d[$1]}
       END {for (t in d) if (m > 0 && d[t] * 4 >= m) n++; print n + 0}' <(echo "$before") <(echo "$after")
}
task_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v t="${t##*/}" '{sub(/.*\) /, ""); print t, $12 + $13}' "$t/stat" 2>/dev/null || true
  done
}

# to_ms <value with unit us|ms|s>
to_ms() {
  awk -v x="$1" 'BEGIN {
    v = x; u = x; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u)
    printf "%.3f", (u == "us" ? v / 1000 : u == "s" ? v * 1000 : v)
  }'
}

# cpu_per_request <ticks> <requests>: microseconds of CPU per request.
cpu_per_request() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (n > 0 ? t / hz * 1e6 / n : 0)}'
}

# A result is a line "requests/s p50-ms p99-ms cpu-us-per-request read-errors resets bad-status
# other-errors" appended to $bench_tmp/results/<key>; summary <key> prints the first four columns
# each as "median [min..max]" and the errors' sums over the rounds.
mkdir -p "$bench_tmp/results"
record() {
  local key=$1
  shift
  echo "$*" >>"$bench_tmp/results/$key"
}
summary() {
  local col
  for col in 1 2 3 4; do
    awk -v c="$col" '{print $c}' "$bench_tmp/results/$1" | sort -g | awk -v c="$col" '
      {v[NR] = $1}
      END {
        med = (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)
        f = (c == 1 ? "%.0f" : "%.2f")
        printf "%-24s", sprintf(f " [" f ".." f "]", med, v[1], v[NR])
      }'
  done
  awk '{for (c = 5; c <= 8; c++) if ($c == "-") u[c] = 1; else e[c] += $c}
    END {for (c = 5; c <= 8; c++) printf " %8s", (u[c] ? "-" : e[c] + 0); print ""}' "$bench_tmp/results/$1"
}
# errors <key>: all errors over the rounds (the resets where counted).
errors() { awk '{for (c = 5; c <= 8; c++) if ($c != "-") n += $c} END {print n + 0}' "$bench_tmp/results/$1"; }
# summary_head <width of the names>
summary_head() {
  printf "%-${1}s %-24s%-24s%-24s%-24s %8s %8s %8s %8s\n" "median [min..max]" "requests/s" "p50 ms" "p99 ms" \
    "CPU us/request" "read err" "resets" "non-2xx" "other"
}
# turn_errors <read> <resets> <bad status> <other>: the note of a turn's line.
turn_errors() {
  [[ "$*" == "0 0 0 0" || "$*" == "0 - 0 0" ]] && return
  printf '  (errors: %s read, %s resets, %s non-2xx, %s other)' "$@"
}
# median <key> <column>
median() {
  awk -v c="$2" '{print $c}' "$bench_tmp/results/$1" | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

# order <round> <sides>: the sides' indexes in the order of that round, turned by one every round
# so that each side takes every place in turn (with two sides: swapped every round).
order() {
  local r=$1 n=$2 k
  for ((k = 0; k < n; k++)); do echo $(((k + r - 1) % n)); done
}

# bench_nginx_answer: once every QorCard is warm (io_threads set): nginx's workers as the last
# build's I/O threads, the last build's answer as nginx's static file www/version.json and
# nginx's locations serving it (nginx_locations).
bench_nginx_answer() {
  # shellcheck disable=SC2154  # io_threads: the caller's
  workers=${io_threads[-1]}
  ((workers > 0)) || { echo "bench: no thread of QorCard carried the load"; exit 2; }
  if ((${#builds[@]} == 2)) && ! cmp -s "$bench_tmp/qor0/answer" "$bench_tmp/qor1/answer"; then
    echo "bench: note: the two builds answer different bytes"
  fi
  mkdir -p "$bench_tmp/www"
  cp "$bench_tmp/qor$((${#builds[@]} - 1))/answer" "$bench_tmp/www/version.json"
  nginx_locations "$bench_tmp/www/version.json" "$bench_tmp/qor$((${#builds[@]} - 1))/headers"
}

# reply_bytes <url>: the bytes of the reply's header (HTTP/1.1) and body, as "header + body".
reply_bytes() {
  curl -sk --http1.1 -D "$bench_tmp/reply.h" -o "$bench_tmp/reply.b" "$1"
  echo "$(wc -c <"$bench_tmp/reply.h") + $(wc -c <"$bench_tmp/reply.b")"
}

# target <text> <awk condition>: prints whether the target is met; a missed one sets missed.
missed=0
target() {
  if awk "BEGIN {exit !($2)}"; then
    echo "bench: target met: $1"
  else
    echo "bench: target MISSED: $1"
    missed=1
  fi
}

# after_before <what> <after side> <before side>: the medians' ratios of the two builds.
after_before() {
  printf 'after/before%s (medians): requests/s %s, p50 %s, p99 %s, CPU per request %s\n' "$1" \
    "$(div "$(median "$2" 1)" "$(median "$3" 1)")" "$(div "$(median "$2" 2)" "$(median "$3" 2)")" \
    "$(div "$(median "$2" 3)" "$(median "$3" 3)")" "$(div "$(median "$2" 4)" "$(median "$3" 4)")"
}
