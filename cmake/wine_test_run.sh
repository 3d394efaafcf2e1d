#!/usr/bin/env bash
# CTest's launcher of a Windows test program: wine_test_run.sh <wine> <program> [arguments...].
# Ends when the program ends, with its exit status, its output streamed to CTest meanwhile.
#
# Not the program's output pipe itself: wine processes that the program starts inherit it, and
# some outlive the program. A process killed while its CreateProcess waits for the new process to
# start never resumes it, so the conhost.exe of a child killed early in its start stays suspended
# until the wineserver ends (likely when wine runs emulated and starts slowly), and keeps the
# desktop's explorer.exe up with it. CTest waits for the end of the pipe, so the program writes to
# a file instead.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/qor_wine_test.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
# At a time-out CTest kills this script only; the program goes with it.
setpriv --pdeathsig KILL -- "$@" >"$out" 2>&1 &
pid=$!
tail -s 0.1 -c +1 -f --pid="$pid" "$out" &
tailpid=$!
wait "$pid"
rc=$?
wait "$tailpid"
exit "$rc"
