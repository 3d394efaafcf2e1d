#!/usr/bin/env bash
# Builds and tests everything: the format check (clang-format), the Linux debug build (ASan +
# UBSan) with every test, the release build, the fuzzers of its list for a bounded time each, the
# tests labelled "tsan" under ThreadSanitizer, the tests labelled "plain" on Orminth's plain paths,
# then the Windows service's outside libraries (cmake/windeps.sh), the 32-bit Windows deliverables
# with their export checks and the 32-bit Windows test build, whose tests run under wine32 (through
# qemu-user on a kernel that runs no 32-bit programs, IA-32 emulation off, as setup.sh registers
# it). Where wine32 cannot run the Windows stage fails with the reason; QOR_WINDOWS_TESTS=64 runs
# the 64-bit test build under wine64 instead. The summary says which ran, and how. Each stage builds
# only what it uses
# (see the build presets). Prints each stage's wall and CPU time. Exits non-zero when any stage
# fails.
set -uo pipefail
cd "$(dirname "$0")"

./setup.sh test || { echo "test.sh: setup failed"; exit 1; }

jobs=$(nproc)
failed=()
summary=()
stage_times=()
digests=()
total_passed=0
total_failed=0

run_stage() {
  local preset=$1
  stage_line=""
  echo "=== ${preset}: configure and build"
  if ! cmake --preset "$preset" >"build/${preset}.log" 2>&1; then
    cat "build/${preset}.log"; failed+=("$preset (configure)"); return
  fi
  if ! cmake --build --preset "$preset" -j "$jobs" >>"build/${preset}.log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "build/${preset}.log" | head -200; failed+=("$preset (build)"); return
  fi
  echo "=== ${preset}: test"
  local out
  out=$(ctest --preset "$preset" -j "$jobs" 2>&1)
  local rc=$?
  echo "$out" | grep -vE '^ +(Start|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' | tail -n 60
  local line
  line=$(echo "$out" | grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' | tail -n 1)
  summary+=("${preset}: ${line}")
  stage_line=$line
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  if ((rc != 0)); then
    failed+=("$preset (tests)")
    digests+=("$(echo "$out" | failure_digest "$preset")")
  fi
}

# What each failed test printed, in short: its gtest failure lines (or a sanitizer's report
# lines) with a few lines after each, else its last lines. Printed again at the end, where a reader
# that sees only the tail of a long run still finds why a test failed.
failure_digest() {
  awk -v preset="$1" '
    function flush(  n) {
      if (name == "") return
      printf "--- %s: %s\n", preset, name
      n = 0; keep = 0
      for (i = 1; i <= count; i++) {
        if (lines[i] ~ /: Failure$|ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:|^SUMMARY: /) keep = 7
        if (keep > 0 && n < 40) { print "  " lines[i]; n++; keep-- }
      }
      if (n == 0) for (i = (count > 20 ? count - 19 : 1); i <= count; i++) print "  " lines[i]
      name = ""; count = 0
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush()
      if ($0 !~ / Passed |Not Run \(Disabled\)/) { name = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name); sub(/ \.\.\.* */, " ", name) }
      next
    }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
    name != "" { lines[++count] = $0 }
    END { flush() }
  '
}

# The release build that run.sh starts: the deliverables, stand-ins and benchmarks; its tests are
# the dev build's.
run_release() {
  echo "=== release: configure and build"
  if cmake --preset release >build/release.log 2>&1 && cmake --build --preset release -j "$jobs" >>build/release.log 2>&1; then
    summary+=("release: built")
  else
    grep -E -B2 -A12 'error|FAILED' build/release.log | head -100; failed+=("release (build)"); summary+=("release: FAILED")
  fi
}

# libFuzzer targets of the fuzz preset (clang, ASan + UBSan), one a line: the target, then its own
# options. Each runs for QOR_FUZZ_SECONDS on its own corpus under build/fuzz/corpus/.
fuzzers=(
  "orminth_decode_fuzz -max_len=513"
  "orminth_wsq_fuzz -max_len=20481"
  "socketio_codec_fuzz -max_len=4096"
  "http_request_fuzz -max_len=4096"
)

run_fuzz() {
  local seconds=${QOR_FUZZ_SECONDS:-20} targets=() f
  for f in "${fuzzers[@]}"; do targets+=("${f%% *}"); done
  echo "=== fuzz: configure and build"
  if ! cmake --preset fuzz >build/fuzz.log 2>&1 ||
     ! cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}" >>build/fuzz.log 2>&1; then
    tail -n 60 build/fuzz.log; failed+=("fuzz (build)"); summary+=("fuzz: FAILED"); return
  fi
  # Each fuzzer runs on one core for its time: as many side by side as half the cores allow.
  local together=$((jobs / 2 > 1 ? jobs / 2 : 1)) k=0 pids=() rcs=()
  for f in "${fuzzers[@]}"; do
    local target=${f%% *} options=()
    [[ $f == *" "* ]] && read -ra options <<<"${f#* }"
    echo "=== fuzz: ${target} for ${seconds} s"
    mkdir -p "build/fuzz/corpus/${target}"
    "build/fuzz/bin/${target}" "build/fuzz/corpus/${target}" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 "${options[@]}" >"build/fuzz-${target}.log" 2>&1 &
    pids+=($!)
    if ((${#pids[@]} - k >= together)); then wait "${pids[k]}"; rcs[k]=$?; k=$((k + 1)); fi
  done
  for ((; k < ${#pids[@]}; k++)); do wait "${pids[k]}"; rcs[k]=$?; done
  k=0
  for f in "${fuzzers[@]}"; do
    local target=${f%% *}
    if ((rcs[k] == 0)); then
      summary+=("fuzz: ${target} clean for ${seconds} s ($(grep -Eo 'Done [0-9]+ runs' "build/fuzz-${target}.log"))")
    else
      tail -n 60 "build/fuzz-${target}.log"; failed+=("fuzz ${target}"); summary+=("fuzz: ${target} FAILED")
    fi
    k=$((k + 1))
  done
}

# cpu_now sets cpu to the CPU seconds (user + system) of this shell's children so far; the builtin
# times must run in this shell, not in a subshell, to see them.
cpu_now() {
  times >build/.times
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' build/.times)
}
# timed <stage> <command...>: runs the command and notes its wall time and CPU time.
timed() {
  local stage=$1 start=$SECONDS cpu cpu0
  cpu_now; cpu0=$cpu
  shift
  "$@"
  cpu_now
  local wall=$((SECONDS - start))
  cpu=$((cpu - cpu0))
  stage_times+=("$(printf '%-11s %3dm%02ds wall, %6d s CPU' "${stage}:" $((wall / 60)) $((wall % 60)) "$cpu")")
  echo "=== ${stage_times[-1]}"
}

# One code style (.clang-format): every C and C++ file of the tree as clang-format writes it.
check_format() {
  echo "=== format: clang-format check"
  local bad
  bad=$(git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run 2>&1 | grep -Eo '^[^:]+:[0-9]+' | cut -d: -f1 | sort -u)
  if [[ -n $bad ]]; then
    echo "not formatted (clang-format -i <file>):"; echo "$bad"
    failed+=("format"); summary+=("format: FAILED")
  else
    summary+=("format: clean")
  fi
}

mkdir -p build
timed format check_format
timed dev run_stage dev
timed release run_release
timed fuzz run_fuzz
# ThreadSanitizer: only the tests labelled "tsan" (stress tests of the threaded parts).
timed tsan run_stage tsan
# Orminth's plain paths (QOR_PLAIN_PATHS, as built for a CPU without SSE2): the tests labelled
# "plain", its extraction and matcher golden and oracle tests, must pass on them as on SSE2.
timed plain run_stage plain
# The Windows service's outside libraries (cmake/windeps.sh): taken from its cache outside the clone
# when a complete build is there, built into it otherwise (once per machine; OpenSSL takes the most).
# QOR_WINDEPS_BUILD=0 only looks in the cache; without them the Windows builds hold only the libraries.
# The Windows tests run as the deliverables do, 32-bit under wine32 (cmake/wine_choice.sh), or,
# with QOR_WINDOWS_TESTS=64, as the 64-bit test build under wine64. One wine prefix and one
# resident wineserver for all Windows test programs.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
. cmake/wine_choice.sh
timed wine pick_wine
windeps() {
  local a p
  declare -gA deps=()
  for a in $(printf '%s\n' i686 "$testarch" | sort -u); do
    if [[ ${QOR_WINDEPS_BUILD:-1} != 0 ]]; then
      p=$(cmake/windeps.sh "$a" 2>>build/windeps.log | tail -n 1) || { p=""; failed+=("windeps $a (build/windeps.log)"); }
    else
      p=$(cmake/windeps.sh --check "$a") || p=""
    fi
    deps[$a]=$p
  done
  if [[ -z ${deps[i686]} || -z ${deps[$testarch]} ]]; then
    echo "=== Windows service stage skipped: no complete build of its libraries in the cmake/windeps.sh cache"
    summary+=("windows service: skipped (no cmake/windeps.sh prefix)")
    deps=([i686]="" [$testarch]="")
  fi
}
timed windeps windeps
QOR_WINDEPS_PREFIX=${deps[i686]} timed win32 run_stage win32

if [[ -n $wintest ]]; then
  QOR_WINDEPS_PREFIX=${deps[$testarch]} timed "$wintest" run_stage "$wintest"
  summary+=("windows tests: ${wine_how}: ${stage_line:-not run (${wintest} did not build)}")
  "$wine_dir/wineserver" -k >/dev/null 2>&1 || true
fi

if ((${#digests[@]})); then
  echo
  echo "=== failed tests"
  printf '%s\n' "${digests[@]}"
fi

echo
echo "=== stage times"
printf '%s\n' "${stage_times[@]}"
cpu_now
printf '%-11s %3dm%02ds wall, %6d s CPU\n' "total:" $((SECONDS / 60)) $((SECONDS % 60)) "$cpu"
echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
fi
echo "tests: ${total_passed} passed, ${total_failed} failed"
((${#failed[@]} == 0))
