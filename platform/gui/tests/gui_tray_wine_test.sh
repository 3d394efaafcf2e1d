#!/usr/bin/env bash
# The Win32 tray icon and log window under wine on a virtual X display, started as at logon: the
# program first, the tray host (trayer) seconds later. The icon must appear and its menu work;
# the log window's close box hides it, the tray's left click shows it again with its text, Return
# in it changes nothing, and its lines stand in the order they were written. Screenshots of the
# tray, its menu and the log window go into the screenshot folder.
# Usage: gui_tray_wine_test.sh <tray_probe.exe> <icon file> <screenshot folder>
set -uo pipefail
mkdir -p "$3"
probe=$(realpath "$1") icon=$(realpath "$2") shots=$(realpath "$3")
wine=${QOR_WINE:-/usr/lib/wine/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

root=$(mktemp -d "${TMPDIR:-/tmp}/gui_tray_wine.XXXXXX")
xvfb=0 app=0 tray=0 server=0
cleanup() {
  [[ $server != 0 ]] && wine_session_end
  [[ $app != 0 ]] && kill -9 "$app" 2>/dev/null
  [[ $tray != 0 ]] && kill "$tray" 2>/dev/null
  [[ $xvfb != 0 ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- probe output"; cat "$root/out.log" 2>/dev/null
  exit 1
}

. "$(dirname "$0")/../../../cmake/tests/wine_desktop.sh"
wine_session
win() { local p=$1; echo "Z:${p//\//\\}"; }

wine_display

# The program before the tray host, as at logon.
"$wine" "$probe" "$(win "$root/dump.txt")" "$(win "$icon")" >"$root/out.log" 2>&1 &
app=$!
sleep 5
kill -0 "$app" 2>/dev/null || fail "the probe ended at start-up"
import -window root "$shots/tray-before-host.png" 2>/dev/null
early=$(grep -c 'balloon shown' "$root/out.log")
wine_tray_host || fail "no trayer window"
for _ in $(seq 60); do grep -q 'balloon shown' "$root/out.log" && break; sleep 0.25; done
grep -q 'balloon shown' "$root/out.log" || fail "the balloon asked for before the tray host was never shown"
# Wine draws a balloon two seconds after it was handed over. One handed to wine's stand-in tray
# before the host came is gone once the icon docked: wine does not show it again.
sleep 3
import -window root "$shots/tray.png" 2>/dev/null
echo "ok: the balloon asked for at start was shown ($early times before the tray host)"

menu() {  # menu <entry index> [screenshot]: the menu opens below the pointer, an entry every 17 pixels
  xdotool mousemove "$ix" "$iy" click 3
  sleep 2
  [[ -n ${2:-} ]] && import -window root "$shots/$2" 2>/dev/null
  xdotool mousemove $((ix - 30)) $((iy + 10 + 17 * $1)) click 1
}
dump() {  # writes the log window's text to dump.txt through the menu
  rm -f "$root/dump.txt"
  menu 0 "${1:-}"
  for _ in $(seq 40); do [[ -f $root/dump.txt ]] && break; sleep 0.25; done
  [[ -f $root/dump.txt ]] || fail "the menu's entry did not run (the icon is not in the tray, or its menu did not open)"
}
logwindow() { xdotool search --onlyvisible --name '^tray probe$' 2>/dev/null | head -n 1; }
wait_shown() {  # wait_shown <1 | 0>
  local w
  for _ in $(seq 40); do
    w=$(logwindow)
    [[ $1 == 1 && -n $w ]] || [[ $1 == 0 && -z $w ]] && return 0
    sleep 0.25
  done
  return 1
}

seq -f 'line %g' 500 >"$root/lines.txt"
dump tray-menu.png
cmp -s "$root/dump.txt" "$root/lines.txt" || fail "the log window's lines are not the 500 written, in order: $(head -c 300 "$root/dump.txt")"
echo "ok: started before the tray host, the icon appeared and its menu works; 500 lines in order"
errors=$(grep -c 'could not be added' "$root/out.log")
((errors <= 1)) || fail "the failed add was logged $errors times"

xdotool mousemove "$ix" "$iy" click 1
wait_shown 1 || fail "the tray's left click did not show the log window"
sleep 1
import -window root "$shots/log-window.png" 2>/dev/null
w=$(logwindow)
xdotool windowfocus --sync "$w" key Return 2>/dev/null
sleep 1
[[ -n $(logwindow) ]] || fail "Return closed the log window"
xdotool windowfocus --sync "$w" key alt+F4 2>/dev/null
wait_shown 0 || fail "the close box did not hide the log window"
kill -0 "$app" 2>/dev/null || fail "the close box ended the program"
xdotool mousemove "$ix" "$iy" click 1
wait_shown 1 || fail "the tray's left click did not show the log window again"
dump
cmp -s "$root/dump.txt" "$root/lines.txt" || fail "the log window's text changed (Return, hiding and showing)"
echo "ok: the close box hides the log window, the left click shows it again with its text, Return changes nothing"

menu 1
for _ in $(seq 40); do kill -0 "$app" 2>/dev/null || break; sleep 0.25; done
kill -0 "$app" 2>/dev/null && fail "the menu's quit did not end the program"
wait "$app"
rc=$?
app=0
[[ $rc == 0 ]] || fail "the program ended with $rc"
echo "ok: quit from the menu, status 0"
if grep -q "could not be added" "$root/out.log"; then echo "note: the shell refused the first add; the retry added the icon"; fi
