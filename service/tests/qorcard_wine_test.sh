#!/usr/bin/env bash
# QorCard.exe, the Windows build, under wine on a virtual X display with a system tray (trayer)
# against the stand-in card readers: start-up with its data folder in APPDATA, /api/Version over
# HTTP and HTTPS, a card read with photo and pictures, the tray icon with its balloon, its menu's
# stop and start, the log window, a refused second instance (message box, status 1) and the
# orderly end asked from outside (WM_CLOSE through taskkill): the card-reader libraries freed,
# status 0. Screenshots of the tray, the menu, the log window and the message box go into the
# screenshot folder.
# Usage: qorcard_wine_test.sh <folder of QorCard.exe> <folder of the stand-ins> <source folder> <screenshot folder>
set -uo pipefail
mkdir -p "$4"
bin=$(realpath "$1") sims=$(realpath "$2") src=$(realpath "$3") shots=$(realpath "$4")
wine=${QOR_WINE:-/usr/lib/wine/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

root=$(mktemp -d /tmp/qorcard_wine.XXXXXX)
xvfb=0 first=0 tray=0 server=0
cleanup() {
  # Ends every Windows process of the test, QorCard.exe included, not only its wine starters.
  [[ $server != 0 ]] && "$wineserver" -k 2>/dev/null
  [[ $first != 0 ]] && kill -9 "$first" 2>/dev/null
  [[ $tray != 0 ]] && kill "$tray" 2>/dev/null
  [[ $xvfb != 0 ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

. "$src/cmake/tests/wine_desktop.sh"
wine_session
# Wine's own fonts have no Chinese; the desktop's font stands in for its dialog font. Set while no
# desktop process runs yet, which reads it when it starts; the server then ends with the command.
env -u DISPLAY "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /d 'WenQuanYi Micro Hei' /f \
  >/dev/null 2>&1 || fail "no wine prefix"
timeout 60 "$wineserver" -w || fail "the test's wine server did not end"

win() { local p=$1; echo "Z:${p//\//\\}"; }
freeport() { perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1:0")->sockport'; }

mkdir -p "$root/work" "$root/app/Qoravint" "$root/sim" "$shots"
cp "$src/service/main.ico" "$root/work/"
cp "$src/sim/samples/foreigner.json" "$root/sim/state.json"
http=$(freeport) https=$(freeport)
printf '[Ports]\nwebapiPort: %s\nsocketioPort: 0\n[Https]\nwebapiPort: %s\n[Access]\nLocalhostOnly: true\nenableQuit: true\n' \
  "$http" "$https" >"$root/app/Qoravint/config.ini"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$root/app/Qoravint/server.key" \
  -out "$root/app/Qoravint/server.crt" >/dev/null 2>&1 || fail "no test certificate"

wine_display
trayer --edge top --align right --widthtype pixel --width 120 --height 32 --transparent false >/dev/null 2>&1 &
tray=$!

# Wine sets APPDATA for a program started from Linux; cmd passes the test's own to QorCard.
start() {
  (cd "$root/work" && WINEPATH=$(win "$sims") QORSIM_DIR=$(win "$root/sim") \
     exec "$wine" cmd /c "set APPDATA=$(win "$root/app")&& $(win "$bin/QorCard.exe")") >>"$root/out.log" 2>&1 &
}
get() { curl -sk --max-time 20 "$@"; }

start
first=$!
for _ in $(seq 180); do
  [[ $(get "http://127.0.0.1:$http/api/Version") == *v3.2.2* ]] && break
  kill -0 "$first" 2>/dev/null || fail "QorCard.exe ended at start-up: $(cat "$root/out.log")"
  sleep 0.5
done
version='{"retcode":"0","retmsg":"v3.2.2","errmsg":""}'
[[ $(get "http://127.0.0.1:$http/api/Version") == "$version" ]] || fail "no /api/Version over HTTP"
for _ in $(seq 60); do [[ $(get "https://127.0.0.1:$https/api/Version") == "$version" ]] && break; sleep 0.5; done
[[ $(get "https://127.0.0.1:$https/api/Version") == "$version" ]] || fail "no /api/Version over HTTPS"
echo "ok: /api/Version over HTTP and HTTPS"

[[ $(get "http://127.0.0.1:$http/api/SetPort?port=1001") == *'"retcode":"0x00"'* ]] || fail "SetPort"
rec=$(get "http://127.0.0.1:$http/api/ReadMsg?cardImg=1")
for want in '"code":"0"' '"retcode":"0x90 0x1"' '"nation":"意大利/ITA"'; do
  [[ $rec == *"$want"* ]] || fail "ReadMsg lacks $want: ${rec:0:400}"
done
for key in photobase64 frontImg; do
  [[ $rec =~ \"$key\":\"[A-Za-z0-9+/] ]] || fail "ReadMsg has no $key"
done
echo "ok: /api/ReadMsg with photo and pictures"
[[ $(cat "$root/app/Qoravint/inited" 2>/dev/null) == hello ]] || fail "no first-run marker in the APPDATA folder"
grep -q 'SDT_ReadBaseMsg' "$root/sim/calls.log" || fail "the stand-in was not called"

# The tray: the icon sits at the right end of trayer's bar; the menu opens below the pointer with
# one entry every 17 pixels.
sleep 2
import -window root "$shots/qorcard-tray.png" 2>/dev/null
read -r tx ty tw th < <(for w in $(xdotool search --class trayer); do
  xdotool getwindowgeometry --shell "$w" | tr '\n' ' '; echo; done |
  sed -n 's/.*X=\([0-9]*\) Y=\([0-9]*\) WIDTH=\(120\) HEIGHT=\([0-9]*\).*/\1 \2 \3 \4/p' | head -n 1)
[[ -n ${tx:-} ]] || fail "no trayer window"
ix=$((tx + tw - 12)) iy=$((ty + th / 2))
menu() {  # menu <entry index> [screenshot]
  xdotool mousemove "$ix" "$iy" click 3
  sleep 2
  [[ -n ${2:-} ]] && import -window root "$shots/$2" 2>/dev/null
  xdotool mousemove $((ix - 50)) $((iy + 10 + 17 * $1)) click 1
}
menu 1 qorcard-tray-menu.png  # 停止服务
for _ in $(seq 40); do [[ -z $(get --max-time 3 "http://127.0.0.1:$http/api/Version") ]] && break; sleep 0.5; done
[[ -z $(get --max-time 3 "http://127.0.0.1:$http/api/Version") ]] || fail "HTTP answers after the menu's stop"
[[ $(get "https://127.0.0.1:$https/api/Version") == "$version" ]] || fail "HTTPS stopped with HTTP"
menu 0  # 启动服务
for _ in $(seq 40); do [[ $(get "http://127.0.0.1:$http/api/Version") == "$version" ]] && break; sleep 0.5; done
[[ $(get "http://127.0.0.1:$http/api/Version") == "$version" ]] || fail "HTTP does not answer after the menu's start"
echo "ok: the tray menu stops and starts HTTP"
xdotool mousemove "$ix" "$iy" click 1
logwin=""
for _ in $(seq 20); do
  logwin=$(xdotool search --onlyvisible --name '^QoravintWEBAPI服务 版本v3.2.2$' 2>/dev/null | head -n 1) && [[ -n $logwin ]] && break
  sleep 0.5
done
[[ -n $logwin ]] || fail "the tray's left click did not show the log window"
sleep 1
import -window root "$shots/qorcard-log-window.png" 2>/dev/null
echo "ok: the log window shows"

# A second instance shows its message box and ends with status 1; the first runs on.
start
second=$!
box=""
for _ in $(seq 120); do
  box=$(xdotool search --name '^提示$' 2>/dev/null | head -n 1) && [[ -n $box ]] && break
  kill -0 "$second" 2>/dev/null || break
  sleep 0.5
done
[[ -n $box ]] || fail "the second instance showed no message box"
sleep 1
import -window root "$shots/qorcard-second-instance.png" 2>/dev/null
xdotool windowfocus --sync "$box" key Return 2>/dev/null || xdotool key Return
wait "$second"
rc=$?
[[ $rc == 1 ]] || fail "the second instance ended with $rc"
[[ $(get "http://127.0.0.1:$http/api/Version") == "$version" ]] || fail "the first instance stopped answering"
echo "ok: a second instance is refused with status 1"

"$wine" taskkill /im QorCard.exe >/dev/null 2>&1
for _ in $(seq 120); do kill -0 "$first" 2>/dev/null || break; sleep 0.5; done
kill -0 "$first" 2>/dev/null && fail "QorCard.exe did not end"
wait "$first"
rc=$?
first=0
[[ $rc == 0 ]] || fail "QorCard.exe ended with $rc"
[[ -z $(get "http://127.0.0.1:$http/api/Version") ]] || fail "HTTP still answers after the end"
# The exit steps ran: the stand-ins note when they are freed, which the end of a process does not.
for lib in sdtapi.dll QorIDCardAPI.dll WltRS.dll; do
  grep -qF "unload($lib)" "$root/sim/calls.log" || fail "$lib was not freed: $(tail -n 5 "$root/sim/calls.log")"
done
echo "ok: ended in order with status 0, the card-reader libraries freed"
