#!/usr/bin/env bash
# CTest's launcher of a Windows test program: wine_test_run.sh <wine> <program> [arguments...].
# Ends when the program ends, with its exit status, its output streamed to CTest meanwhile.
#
# Not the program's output pipe itself: wine processes that the program starts inherit it, and
# some outlive the program. A process killed while its CreateProcess waits for the new process to
# start never resumes it, so the conhost.exe of a child killed early in its start stays suspended
# until the wineserver ends (likely when wine runs emulated and starts slowly), and keeps the
# desktop's explorer.exe up with it. CTest waits for the end of the pipe, so the program writes to
# a file instead. The file is unlinked as soon as it is open (tail reads it through its inherited
# descriptor), so that nothing is left behind even when CTest kills this script, where no trap runs.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/qor_wine_test.XXXXXX") || exit 1
exec 3>"$out"
rm -f "$out"
# At a time-out CTest kills this script only; the program goes with it.
setpriv --pdeathsig KILL -- "$@" >&3 2>&3 3>&- &
pid=$!
tail -s 0.1 -c +1 -f --pid="$pid" /dev/fd/3 &
tailpid=$!
exec 3>&-
wait "$pid"
rc=$?
wait "$tailpid"
exit "$rc"
