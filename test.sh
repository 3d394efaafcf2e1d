#!/usr/bin/env bash
# Builds and tests everything: the Linux debug build (ASan + UBSan) with every test, the release
# build, the template decoder's fuzzer for a bounded time, the tests labelled "tsan" under
# ThreadSanitizer, then the 32-bit Windows deliverables with their export checks and the 64-bit
# Windows test build, whose tests run under wine64. Exits non-zero when any stage fails.
set -uo pipefail
cd "$(dirname "$0")"

./setup.sh || { echo "test.sh: setup failed"; exit 1; }

jobs=$(nproc)
failed=()
summary=()
total_passed=0
total_failed=0

run_stage() {
  local preset=$1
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
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[1]))
    total_passed=$((total_passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  ((rc == 0)) || failed+=("$preset (tests)")
}

# Fuzzing: the template decoder under ASan + UBSan (clang, libFuzzer) for a bounded time.
run_fuzz() {
  local seconds=${QOR_FUZZ_SECONDS:-20}
  echo "=== fuzz: configure and build"
  if ! cmake --preset fuzz >build/fuzz.log 2>&1 || ! cmake --build --preset fuzz >>build/fuzz.log 2>&1; then
    tail -n 60 build/fuzz.log; failed+=("fuzz (build)"); return
  fi
  echo "=== fuzz: template decoder for ${seconds} s"
  mkdir -p build/fuzz/corpus
  if build/fuzz/bin/orminth_decode_fuzz build/fuzz/corpus -max_total_time="$seconds" -max_len=513 \
       -timeout=10 -rss_limit_mb=2048 >build/fuzz-run.log 2>&1; then
    summary+=("fuzz: template decoder clean for ${seconds} s ($(grep -Eo 'Done [0-9]+ runs' build/fuzz-run.log))")
  else
    tail -n 60 build/fuzz-run.log; failed+=("fuzz"); summary+=("fuzz: FAILED")
  fi
}

mkdir -p build
run_stage dev
# The release build that run.sh starts: built, its tests are the dev build's.
echo "=== release: configure and build"
if cmake --preset release >build/release.log 2>&1 && cmake --build --preset release -j "$jobs" >>build/release.log 2>&1; then
  summary+=("release: built")
else
  grep -E -B2 -A12 'error|FAILED' build/release.log | head -100; failed+=("release (build)"); summary+=("release: FAILED")
fi
run_fuzz
# ThreadSanitizer: only the tests labelled "tsan" (stress tests of the threaded parts).
run_stage tsan
# The Windows service's outside libraries, cross-built once per machine into a cache; without
# them the Windows builds hold only the libraries.
deps32=$(cmake/windeps.sh i686 2>>build/windeps.log | tail -n 1) || failed+=("windeps i686 (build/windeps.log)")
deps64=$(cmake/windeps.sh x86_64 2>>build/windeps.log | tail -n 1) || failed+=("windeps x86_64 (build/windeps.log)")
QOR_WINDEPS_PREFIX=$deps32 run_stage win32

# One wine prefix and one resident wineserver for all Windows test programs.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
fi
/usr/lib/wine/wineserver -p >/dev/null 2>&1 || true
# Warm up: wine processes that start together against a cold server can hang.
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
QOR_WINDEPS_PREFIX=$deps64 run_stage win64-test
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
fi
echo "tests: ${total_passed} passed, ${total_failed} failed"
((${#failed[@]} == 0))
