#!/usr/bin/env bash
# QorCard on a desktop, driven as a person would: Xvfb on a free display, trayer as the tray
# host, dunst as the notification daemon on a D-Bus session of its own, xdotool for the clicks.
# QorCard starts before the tray host, as at logon.
# Writes its screenshots (before_tray.png, tray_menu.png, tray_menu_stopped.png, tool_tip.png, balloons.png,
# log_window.png, log_window_again.png, second_instance.png, no_tray_menu.png) into
# <build>/desktop_test/.
# Usage: desktop_test.sh <build dir> <source dir>
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
shots="$build/desktop_test"
mkdir -p "$shots"
rm -f "$shots"/*.png

for tool in Xvfb trayer dunst dunstctl dbus-launch xdotool xwininfo xprop import curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "desktop test: $tool is missing (./setup.sh test installs it)"; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qor_desktop.XXXXXX")
pids=()
cleanup() {
  local p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [[ -n "${DBUS_SESSION_BUS_PID:-}" ]] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  [[ -f "$tmp/qor.out" ]] && { echo "--- QorCard output"; tail -40 "$tmp/qor.out"; }
  import -window root "$shots/failure.png" 2>/dev/null || true
  exit 1
}

# waitFor <seconds> <command...>: true once the command succeeds.
waitFor() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# ---- The desktop ---------------------------------------------------------------------------------
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
waitFor 20 grep -q . "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
unset WAYLAND_DISPLAY
eval "$(dbus-launch --sh-syntax)"
export DBUS_SESSION_BUS_ADDRESS

cat >"$tmp/dunstrc" <<'EOF'
[global]
    font = WenQuanYi Micro Hei 12
    origin = top-right
    offset = 10x40
    width = 360
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
EOF
dunst -config "$tmp/dunstrc" >"$tmp/dunst.log" 2>&1 &
pids+=($!)
waitFor 10 dunstctl is-paused || fail "dunst did not start"
# The tray host, started after QorCard as at logon.
startTrayer() {
  trayer --edge top --align left --widthtype pixel --width 120 --height 32 --SetDockType false \
    --SetPartialStrut false --transparent false --tint 0xdddddd >"$tmp/trayer.log" 2>&1 &
  trayer=$!
  pids+=($trayer)
  waitFor 10 xdotool search --onlyvisible --name '^panel$' || fail "trayer did not start"
}

# ---- The log window in-process: order, the GUI thread's own lines, the line cap ----------------
"$build/bin/service_desktop_test" || fail "service_desktop_test"

# ---- QorCard ---------------------------------------------------------------------------------------
read -r http sio https < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
data="$tmp/app/Qoravint"
mkdir -p "$data" "$tmp/work" "$tmp/bin" "$tmp/sim"
cp "$src/service/main.ico" "$tmp/work/"
printf '[Ports]\nwebapiPort: %s\nsocketioPort: %s\n[Https]\nwebapiPort: %s\n[Access]\nLocalhostOnly: true\nenableQuit: true\n' \
  "$http" "$sio" "$https" >"$data/config.ini"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$data/server.key" -out "$data/server.crt" -days 2 \
  -subj /CN=localhost >/dev/null 2>&1 || fail "openssl"
# The desktop's opener, recording what the menu opens.
printf '#!/bin/sh\necho "$@" >>"%s/opened"\n' "$tmp" >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"
# The stand-in reader starts unplugged: discovery fails and says so in a balloon.
echo '{"reader": {"port": 0}}' >"$tmp/sim/state.json"

startQorCard() {  # [VAR=value ...]
  (cd "$tmp/work" && exec env APPDATA="$tmp/app" PATH="$tmp/bin:$PATH" QORSIM_DIR="$tmp/sim" \
    LD_LIBRARY_PATH="$build/sim" "$@" "$build/bin/QorCard") >>"$tmp/qor.out" 2>&1 &
  qor=$!
  pids+=($qor)
}

version='{"retcode":"0","retmsg":"v3.2.2","errmsg":""}'
httpAnswers() { [[ "$(curl -s -m 2 "http://127.0.0.1:$http/api/Version")" == "$version" ]]; }
httpsAnswers() { [[ "$(curl -sk -m 2 "https://127.0.0.1:$https/api/Version")" == "$version" ]]; }
httpDown() { ! curl -s -m 2 "http://127.0.0.1:$http/api/Version" >/dev/null; }
windowShown() { xdotool search --onlyvisible --name '^QoravintWEBAPI服务 版本v3.2.2$'; }
windowHidden() { ! windowShown; }
displayed() { [[ "$(dunstctl count displayed)" -ge "$1" ]]; }

# The tray icon: QorCard's window inside trayer's panel.
trayIcon() {
  local panel
  panel=$(xdotool search --onlyvisible --name '^panel$' | head -1)
  xwininfo -id "$panel" -tree | grep -q '"QorCard"'
}

# First start before the tray host: the balloons wait for it, and so does the first-run marker.
# The tray host must come within the service's 3 s wait for one (past it the log window shows
# instead), so the screenshot is taken while it starts.
startQorCard
waitFor 20 httpAnswers || fail "HTTP does not answer"
sleep 0.2
[[ "$(dunstctl count displayed)" -eq 0 ]] || fail "a balloon showed before the tray host took the icon"
[[ ! -e "$data/inited" ]] || fail "inited was written before the balloon showed"
import -window root "$shots/before_tray.png" &
shot=$!
startTrayer
wait "$shot"
waitFor 20 trayIcon || fail "the tray icon was not embedded"
httpsAnswers || fail "HTTPS does not answer"
icon=$(xdotool search --onlyvisible --class QorCard | head -1)
eval "$(xdotool getwindowgeometry --shell "$icon")"
iconX=$((X + WIDTH / 2))
iconY=$((Y + HEIGHT / 2))
echo "tray icon at $iconX,$iconY"

# First run and the failed discovery: two balloons.
waitFor 15 displayed 2 || fail "the balloons did not show"
import -window root "$shots/balloons.png"
[[ "$(cat "$data/inited")" == "hello" ]] || fail "inited does not hold hello"

# The tool tip, two lines.
xdotool mousemove "$iconX" $((iconY + 2)) sleep 0.2 mousemove "$iconX" "$iconY"
sleep 2
import -window root "$shots/tool_tip.png"

# The menu: opens under the pointer's icon; entries 25 pixels apart, 16 from its top.
openMenu() {
  xdotool mousemove "$iconX" "$iconY" click 3
  waitFor 5 menuWindow || fail "the menu did not open"
  eval "$(xdotool getwindowgeometry --shell "$(menuWindow)")"
  menuX=$((X + 40))
  menuY=$Y
}
menuWindow() {
  local w
  for w in $(xdotool search --onlyvisible --class QorCard); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if ((WIDTH > 100 && HEIGHT > 100 && HEIGHT < 200)); then
      echo "$w"
      return 0
    fi
  done
  return 1
}
menuClosed() { ! menuWindow; }
clickEntry() {  # 0-based index
  local y=$((menuY + 16 + 25 * $1))
  xdotool mousemove "$menuX" $((y - 4)) sleep 0.2 mousemove "$menuX" "$y" sleep 0.2 click 1
  waitFor 5 menuClosed || fail "the menu stayed open after entry $1"
}
clickDisabledEntry() {  # a disabled entry takes no click: the menu stays open
  local y=$((menuY + 16 + 25 * $1))
  xdotool mousemove "$menuX" $((y - 4)) sleep 0.2 mousemove "$menuX" "$y" sleep 0.2 click 1
  sleep 0.5
  menuWindow >/dev/null || fail "the disabled entry $1 took the click"
  closeMenu
}
closeMenu() {
  xdotool key Escape
  waitFor 5 menuClosed || xdotool mousemove 600 700 click 1
  waitFor 5 menuClosed || fail "the menu did not close"
}

openMenu
import -window root "$shots/tray_menu.png"
clickDisabledEntry 0  # "启动服务", disabled while running
httpAnswers || fail "the disabled start entry changed something"

openMenu
clickEntry 1  # "停止服务"
waitFor 10 httpDown || fail "HTTP still answers after 停止服务"
httpsAnswers || fail "HTTPS stopped with HTTP"

openMenu
import -window root "$shots/tray_menu_stopped.png"
clickDisabledEntry 1  # "停止服务", now disabled
httpDown || fail "the disabled stop entry changed something"
openMenu
clickEntry 0  # "启动服务"
waitFor 10 httpAnswers || fail "HTTP does not answer again after 启动服务"
httpsAnswers || fail "HTTPS stopped"

openMenu
clickEntry 2  # "打开demo页面"
openMenu
clickEntry 3  # "打开配置文件"
waitFor 5 grep -q "config.ini" "$tmp/opened" || fail "the configuration was not opened"
grep -qx "http://localhost:$http" "$tmp/opened" || fail "the demo page was not opened: $(cat "$tmp/opened")"

# A few hundred lines: card reads against the stand-in with an error left after each read.
echo '{"reader": {"port": 1001}, "card": {"present": true}, "lastErrors": {"SDT_ReadBaseMsg": 5}}' \
  >"$tmp/sim/state.json"
curl -s -m 5 "http://127.0.0.1:$http/api/SetPort?port=1001" >/dev/null
for i in $(seq 1 150); do curl -s -m 5 "http://127.0.0.1:$http/api/ReadMsg" >/dev/null; done

# The left click shows the window, again hides it; the close box hides it too.
windowHidden || fail "the log window shows before the first click"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor 5 windowShown || fail "the left click did not show the log window"
sleep 1
win=$(windowShown | head -1)
import -window root "$shots/log_window.png"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor 5 windowHidden || fail "the left click did not hide the log window"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor 5 windowShown || fail "the left click did not show the log window again"
# Not resizable: the window asks for one size as its least and its most.
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
least=$(sed -n 's/.*minimum size: //p' <<<"$hints")
most=$(sed -n 's/.*maximum size: //p' <<<"$hints")
[[ -n "$least" && "$least" == "$most" ]] || fail "the log window can be resized: $hints"
echo "log window: fixed at $least"
# Return stays in the text: the window neither closes nor hides.
xdotool windowfocus "$win" key Return
sleep 0.5
windowShown >/dev/null || fail "Return closed the log window"
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + WIDTH - 27)) $((Y + 27)) click 1  # the close box
waitFor 5 windowHidden || fail "the close box did not hide the log window"
kill -0 "$qor" || fail "the close box ended QorCard"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor 5 windowShown || fail "the log window did not show again after its close box"
import -window "$win" "$shots/log_window_again.png"

# "退出": status 0, the tray icon gone first.
openMenu
clickEntry 4
waitFor 10 bash -c "! kill -0 $qor 2>/dev/null" || fail "退出 did not end QorCard"
set +e
wait "$qor"
status=$?
set -e
[[ $status -eq 0 ]] || fail "QorCard ended with status $status"
trayIcon && fail "the tray icon is still there"

# The second start shows no first-run balloon.
dunstctl close-all
dunstctl history >"$tmp/history.json"
[[ $(grep -c '"data" : "点击图标管理服务功能"' "$tmp/history.json") -eq 1 ]] || fail "the first-run balloon did not show once"
grep -q '"data" : "读卡器连接失败"' "$tmp/history.json" || fail "no balloon for the failed discovery"
echo '{"reader": {"port": 1001}}' >"$tmp/sim/state.json"
startQorCard
waitFor 20 trayIcon || fail "the tray icon was not embedded at the second start"
sleep 3
dunstctl close-all
dunstctl history >"$tmp/history2.json"
[[ $(grep -c '"data" : "点击图标管理服务功能"' "$tmp/history2.json") -eq 1 ]] || fail "the first-run balloon showed again"

# A second instance is refused with a message box and status 1; the first one runs on.
(cd "$tmp/work" && exec env APPDATA="$tmp/app" "$build/bin/QorCard") >"$tmp/second.out" 2>&1 &
second=$!
pids+=($second)
waitFor 20 xdotool search --onlyvisible --name '^提示$' || fail "no message box for the second instance"
box=$(xdotool search --onlyvisible --name '^提示$' | head -1)
import -window root "$shots/second_instance.png"
xdotool windowfocus "$box" key Return
set +e
wait "$second"
status=$?
set -e
[[ $status -eq 1 ]] || fail "the second instance ended with status $status"
httpAnswers || fail "the first instance stopped answering"
kill -TERM "$qor"
wait "$qor" || fail "SIGTERM did not end QorCard with status 0"

# Without a tray host the log window shows, with the tray's menu in its title bar; without a
# notification service the balloons are only logged, and the first-run marker waits its 30 s.
kill "$trayer"
wait "$trayer" 2>/dev/null || true
rm "$data/inited"
echo '{"reader": {"port": 0}}' >"$tmp/sim/state.json"
startQorCard DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus"
waitFor 20 windowShown || fail "without a tray host the log window did not show"
waitFor 10 httpAnswers || fail "HTTP does not answer without a tray host"
sleep 2  # the failed discovery's balloon
kill -0 "$qor" || fail "QorCard ended without a notification service"
[[ ! -e "$data/inited" ]] || fail "inited was written though the balloon could not show"
win=$(windowShown | head -1)
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + 27)) $((Y + 27)) click 1  # the menu button, first in the title bar
waitFor 5 menuWindow || fail "the title bar's menu did not open"
eval "$(xdotool getwindowgeometry --shell "$(menuWindow)")"
menuX=$((X + 40))
menuY=$Y
import -window root "$shots/no_tray_menu.png"
clickEntry 1  # "停止服务"
waitFor 10 httpDown || fail "停止服务 from the title bar did not stop HTTP"
waitFor 40 test -e "$data/inited" || fail "inited was not written after the balloon's bounded wait"
[[ "$(cat "$data/inited")" == "hello" ]] || fail "inited does not hold hello after the bounded wait"
kill -TERM "$qor"
wait "$qor" || fail "SIGTERM did not end QorCard with status 0"

# A missing or unreadable main.ico ends start-up with status 1.
for icon in missing unreadable; do
  mkdir -p "$tmp/work_$icon"
  [[ $icon == unreadable ]] && echo "not an icon" >"$tmp/work_$icon/main.ico"
  set +e
  (cd "$tmp/work_$icon" && exec env APPDATA="$tmp/app" timeout 60 "$build/bin/QorCard") >>"$tmp/qor.out" 2>&1
  status=$?
  set -e
  [[ $status -eq 1 ]] || fail "a $icon main.ico ended start-up with status $status"
done

echo "desktop test passed; screenshots in $shots"
