# shellcheck shell=bash disable=SC2034  # sets variables for the script that sources it
# Shared by bench/http_version.sh and bench/http2_version.sh (sourced, not run): the arguments,
# the split of the CPUs between the load generator and the servers, QorCard and nginx started
# pinned, process CPU time from /proc, and the summary over the rounds.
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
qor_pids=() nginx_pid=""
bench_cleanup() {
  local p
  for p in "${qor_pids[@]}" $nginx_pid; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$bench_tmp"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# qor_start <index> <config.ini text> <url that answers once it runs>: starts build <index> on
# the server CPUs with a data folder of its own (the instance lock is in it) and waits for <url>
# to answer; its answer is left in $bench_tmp/qor<index>/answer.
qor_start() {
  local i=$1 config=$2 url=$3 dir=$bench_tmp/qor$1 bin
  bin=$(cd "${builds[$i]}" && pwd)/bin/QorCard
  mkdir -p "$dir/app/Qoravint" "$dir/work"
  cp service/main.ico "$dir/work/"
  [[ -f $bench_tmp/server.crt ]] && cp "$bench_tmp/server.crt" "$bench_tmp/server.key" "$dir/app/Qoravint/"
  printf '%s' "$config" >"$dir/app/Qoravint/config.ini"
  # Headless: no display, so the log goes to its standard output.
  (cd "$dir/work" && APPDATA="$dir/app" exec env -u DISPLAY -u WAYLAND_DISPLAY taskset -c "$server_cpus" "$bin" \
    >"$dir/qorcard.log" 2>&1) &
  qor_pids[i]=$!
  local _
  for _ in $(seq 100); do
    curl -skf "$url" -o "$dir/answer" && break
    sleep 0.05
  done
  [[ -s $dir/answer ]] || { echo "bench: ${labels[$i]} did not answer"; cat "$dir/qorcard.log"; exit 2; }
}

# nginx_start <workers> <server block>: nginx on the server CPUs with a private prefix, config
# and temp folders under the temp folder.
nginx_start() {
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
  keepalive_requests 100000000;
  client_body_temp_path $d/body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  $server
}
CONF
  taskset -c "$server_cpus" nginx -e "$d/error.log" -c "$d/nginx.conf" -p "$d" &
  nginx_pid=$!
}

# nginx_pids: the master and its workers.
nginx_pids() { echo "$nginx_pid" "$(pgrep -P "$nginx_pid" | tr '\n' ' ')"; }

# pids_of <side>: the processes whose CPU time the side's requests cost (the builds' QorCards,
# then nginx).
pids_of() { if (($1 < ${#builds[@]})); then echo "${qor_pids[$1]}"; else nginx_pids; fi; }

# cpu_ticks <pid>...: user and system CPU time of the processes, in clock ticks.
cpu_ticks() {
  local p t=0 v
  for p; do
    v=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat")
    t=$((t + v))
  done
  echo "$t"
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

# A result is a line "requests/s p50-ms p99-ms cpu-us-per-request" appended to
# $bench_tmp/results/<key>; summary <key> prints each column as "median [min..max]".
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
        printf "%-26s", sprintf(f " [" f ".." f "]", med, v[1], v[NR])
      }'
  done
  echo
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
# build's I/O threads, and the last build's answer as nginx's static file www/version.json.
bench_nginx_answer() {
  # shellcheck disable=SC2154  # io_threads: the caller's
  workers=${io_threads[-1]}
  ((workers > 0)) || { echo "bench: no thread of QorCard carried the load"; exit 2; }
  if ((${#builds[@]} == 2)) && ! cmp -s "$bench_tmp/qor0/answer" "$bench_tmp/qor1/answer"; then
    echo "bench: note: the two builds answer different bytes"
  fi
  mkdir -p "$bench_tmp/www"
  cp "$bench_tmp/qor$((${#builds[@]} - 1))/answer" "$bench_tmp/www/version.json"
}

# after_before <what> <after side> <before side>: the medians' ratios of the two builds.
after_before() {
  printf 'after/before%s (medians): requests/s %s, p50 %s, p99 %s, CPU per request %s\n' "$1" \
    "$(div "$(median "$2" 1)" "$(median "$3" 1)")" "$(div "$(median "$2" 2)" "$(median "$3" 2)")" \
    "$(div "$(median "$2" 3)" "$(median "$3" 3)")" "$(div "$(median "$2" 4)" "$(median "$3" 4)")"
}
