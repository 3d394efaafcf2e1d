# shellcheck shell=bash
# Sourced by test.sh (and its test, cmake/tests/wine_choice_test.sh): which Windows test build
# runs, under which wine. The Windows tests run as the deliverables do, 32-bit under wine32:
# natively where the kernel runs 32-bit programs, through qemu-user where it does not
# (tools/wine32-qemu, which setup.sh builds and registers). QOR_WINDOWS_TESTS=64 asks for the
# 64-bit test build under wine64 instead; nothing else chooses it.
# Expects WINEPREFIX; one resident wineserver serves all Windows test programs.
# QOR_WINE_DIR and QOR_QEMU_HANDLER stand in for /usr/lib/wine and the binfmt_misc entry of
# tools/wine32-qemu in the test.
wine_dir=${QOR_WINE_DIR:-/usr/lib/wine}
qemu_handler=${QOR_QEMU_HANDLER:-/proc/sys/fs/binfmt_misc/qemu-i386}
# The time-outs only keep a wine that hangs from stopping test.sh.
wine_boot_timeout=900 wine_cmd_timeout=300

# start_wine <wine>: makes the prefix when there is none, starts the resident wineserver and warms
# it up (wine processes that start together against a cold server can hang); fails when cmd does
# not run.
start_wine() {
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    timeout "$wine_boot_timeout" "$1" wineboot -i >/dev/null 2>&1 || true
    # wineboot's server ends once its programs have; the resident one takes its place.
    timeout 60 "$wine_dir/wineserver" -w >/dev/null 2>&1 || true
  fi
  "$wine_dir/wineserver" -p >/dev/null 2>&1 || true
  [[ $(timeout "$wine_cmd_timeout" "$1" cmd /c echo ok 2>/dev/null | tr -d '\r') == ok ]]
}

# fresh_prefix: ends the prefix's wineserver and removes the prefix.
fresh_prefix() {
  "$wine_dir/wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}

# choose_wine: sets wintest (the preset), wine (its loader), testarch and wine_how (what the
# summary says) and starts the wineserver; fails with wine_why (the reason and what to do) where
# the build asked for cannot run.
choose_wine() {
  local asked=${QOR_WINDOWS_TESTS:-32} via="" state=""
  wine_why=""
  case $asked in
    64)
      wintest=win64-test wine=$wine_dir/wine64 testarch=x86_64 wine_how="64-bit under wine64 (asked for)"
      # A prefix that wine32 made holds no 64-bit system: then a new one.
      start_wine "$wine" && return 0
      fresh_prefix
      start_wine "$wine" && return 0
      fresh_prefix
      wine_why="wine64 does not run cmd in a new prefix within ${wine_cmd_timeout} s (./setup.sh test installs wine64)"
      return 1
      ;;
    32) ;;
    *)
      wine_why="QOR_WINDOWS_TESTS=$asked: 32 (the default) or 64"
      return 1
      ;;
  esac
  wintest=win32-test wine=$wine_dir/wine testarch=i686 wine_how="32-bit under wine32 (native)"
  [[ -f $qemu_handler ]] && state=$(head -n 1 "$qemu_handler")
  if [[ $state == enabled ]]; then
    via=" through qemu-user" wine_how="32-bit under wine32 through qemu-user"
  fi
  local instead="; QOR_WINDOWS_TESTS=64 runs the 64-bit test build under wine64 instead"
  if [[ ! -x $wine ]]; then
    wine_why="wine32 is not installed ($wine): ./setup.sh test installs wine32:i386$instead"
    return 1
  fi
  if ! "$wine" --version >/dev/null 2>&1; then
    if [[ -n $via ]]; then
      wine_why="wine32 does not start through qemu-user (tools/wine32-qemu is registered):"
      wine_why+=" see tools/wine32-qemu/README.md$instead"
    elif [[ -n $state ]]; then
      wine_why="this kernel runs no 32-bit programs, and the tools/wine32-qemu handler is switched off:"
      wine_why+=" ./setup.sh test switches it on$instead"
    else
      wine_why="this kernel runs no 32-bit programs (IA-32 emulation off), and qemu-user is not registered for"
      wine_why+=" them: ./setup.sh test builds and registers tools/wine32-qemu (as root or with sudo)$instead"
    fi
    return 1
  fi
  start_wine "$wine" && return 0
  # A wine32 that hung at its first start (a loaded machine, a prefix half made) is given one
  # more start in a prefix of its own.
  echo "=== Windows tests: wine32${via} did not run cmd within ${wine_cmd_timeout} s; once more in a new prefix"
  fresh_prefix
  start_wine "$wine" && return 0
  fresh_prefix
  wine_why="wine32${via} starts, but did not run cmd /c echo ok in a new prefix within ${wine_cmd_timeout} s, twice"
  wine_why+=" (try: $wine cmd /c echo ok)$instead"
  return 1
}

# pick_wine: test.sh's stage: choose_wine, and where it fails a failed stage (failed, summary) with
# no Windows test build to run (wintest empty).
pick_wine() {
  if choose_wine; then
    echo "=== Windows tests: ${wine_how}"
  else
    echo "=== Windows tests FAILED: ${wine_why}"
    failed+=("windows tests (wine)")
    summary+=("windows tests: FAILED, none ran: ${wine_why}")
    wintest="" testarch=${testarch:-i686}
  fi
}
