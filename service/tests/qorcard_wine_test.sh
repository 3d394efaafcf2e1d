#!/usr/bin/env bash
# QorCard.exe as it ships (the Release program of the win32 build, beside its Orminth.dll and
# Velatrix.dll; the 64-bit test build's own where that build runs) under wine on a virtual X
# display with a system tray (trayer) against the stand-in card readers, face program and
# fingerprint scanner: start-up with its data folder in an APPDATA that holds a space,
# /api/Version over HTTP and HTTPS, a card read with photo and pictures, a card pushed over
# socket.io to socket.io 2.x clients (node, tools/node) on long-polling and after the upgrade to a
# websocket, the tray host started seconds after the program (as at logon), the icon in it, the
# first-run marker written once the first-run balloon was shown, its menu's stop and
# start, the demo page and the configuration file opened through the recorders that stand in for
# cmd and notepad, the log window, a refused second instance (message box, status 1) and the
# orderly end asked from outside (WM_CLOSE through taskkill): the face program killed, the scanner
# closed and Orminth and Velatrix freed before the card-reader libraries, status 0. Screenshots of
# the desktop before the tray host, of the tray with the balloon, the menu, the log window and the
# message box go into the screenshot folder.
# Usage: qorcard_wine_test.sh <folder of QorCard.exe> <folder of the stand-ins> <source folder> <screenshot folder>
#        <folder of the recorders cmd.exe and notepad.exe>
# QOR_NODE names node (default: node on the path).
set -uo pipefail
mkdir -p "$4"
bin=$(realpath "$1") sims=$(realpath "$2") src=$(realpath "$3") shots=$(realpath "$4") recorders=$(realpath "$5")
wine=${QOR_WINE:-/usr/lib/wine/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

root=$(mktemp -d "${TMPDIR:-/tmp}/qorcard_wine.XXXXXX")
xvfb=0 first=0 tray=0 server=0
cleanup() {
  # Ends every Windows process of the test, QorCard.exe included, not only its wine starters.
  [[ $server != 0 ]] && wine_session_end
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

# The program runs from a folder of its own, beside the recorders, which the system finds there
# before its own cmd and notepad; the libraries it loads come from the build's folders.
app="$root/app data"
mkdir -p "$root/work" "$root/bin" "$app/Qoravint" "$root/sim" "$shots"
cp "$bin/QorCard.exe" "$recorders/cmd.exe" "$recorders/notepad.exe" "$root/bin/" || fail "no QorCard.exe or recorders"
cp "$src/service/main.ico" "$root/work/"
cp -r "$sims/Vizorel" "$root/work/Vizorel"
cp "$src/sim/samples/foreigner.json" "$root/sim/state.json"
http=$(freeport) https=$(freeport) sio=$(freeport)
printf '[Ports]\nwebapiPort: %s\nsocketioPort: %s\n[Https]\nwebapiPort: %s\n[Access]\nLocalhostOnly: true\nenableQuit: true\n' \
  "$http" "$sio" "$https" >"$app/Qoravint/config.ini"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$app/Qoravint/server.key" \
  -out "$app/Qoravint/server.crt" >/dev/null 2>&1 || fail "no test certificate"

wine_display

# Wine sets APPDATA for a program started from Linux; cmd passes the test's own to QorCard. The
# loader's trace (loaddll) shows the order in which the program frees its libraries.
start() {
  (cd "$root/work" && WINEPATH="$(win "$sims");$(win "$bin")" QORSIM_DIR=$(win "$root/sim") \
     QOR_VELATRIX_TRANSPORT=QorScannerSim.dll WINEDEBUG=-all,+loaddll \
     exec "$wine" cmd /c "set APPDATA=$(win "$app")&& $(win "$root/bin/QorCard.exe")") >>"$root/out.log" 2>&1 &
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
grep -q 'SDT_ReadBaseMsg' "$root/sim/calls.log" || fail "the stand-in was not called"

# socket.io: a page that says "startRead" receives the card, on long-polling and on a websocket
# (socket.io 2.x starts on polling and upgrades).
node=${QOR_NODE:-node}
NODE_PATH="$src/tools/node/node_modules" timeout 150 "$node" -e '
const io = require("socket.io-client");
const url = process.argv[1];
function page(name, opts) {
  return new Promise((resolve, reject) => {
    const s = io(url, Object.assign({ forceNew: true, reconnection: false }, opts));
    const timer = setTimeout(() => { s.close(); reject(new Error(name + ": no card within 60 s")); }, 60000);
    const start = () => s.emit("startRead", "");
    s.on("connect", () => { if (opts.transports) start(); });
    s.io.on("open", () => s.io.engine.on("upgrade", start));
    s.on("connect_error", (e) => { clearTimeout(timer); reject(new Error(name + ": " + e.message)); });
    s.on("error message", (text) => { clearTimeout(timer); s.close(); reject(new Error(name + ": error message " + text)); });
    s.on("card message", (b64) => {
      clearTimeout(timer);
      const transport = s.io.engine.transport.name;
      s.close();
      const card = JSON.parse(Buffer.from(b64, "base64").toString("utf8"));
      resolve(name + " (" + transport + "): " + card.code + " " + card.nation + " " + card.cardno);
    });
  });
}
(async () => {
  for (const [name, opts] of [["polling", { transports: ["polling"] }], ["websocket", {}]]) {
    const got = await page(name, opts);
    console.log(got);
    if (!got.startsWith(name + " (" + name + "): 0 意大利/ITA ")) throw new Error("unexpected card: " + got);
  }
})().catch((e) => { console.log("FAIL: " + e.message); process.exit(1); });
' "http://127.0.0.1:$sio" >"$root/sio.log" 2>&1 || fail "socket.io push: $(cat "$root/sio.log")"
cat "$root/sio.log"
echo "ok: socket.io pushes the card on long-polling and on a websocket"
import -window root "$shots/qorcard-before-tray.png" 2>/dev/null

# The tray host only now, seconds after the program set its icon up, as at logon. The icon sits
# at the right end of trayer's bar; the menu opens below the pointer with one entry every 17
# pixels.
sleep 3
wine_tray_host || fail "no trayer window"
# The first-run balloon waits until the shell took the icon, and the marker follows it. Wine's
# stand-in tray may have taken the icon before the host came (the balloon shows there, and wine
# drops it when the icon docks; qorcard-before-tray.png).
for _ in $(seq 60); do [[ $(cat "$app/Qoravint/inited" 2>/dev/null) == hello ]] && break; sleep 0.5; done
[[ $(cat "$app/Qoravint/inited" 2>/dev/null) == hello ]] || fail "no first-run marker after the tray host took the icon"
sleep 3
import -window root "$shots/qorcard-tray.png" 2>/dev/null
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
echo "ok: the tray host started after the program shows its icon; the menu stops and starts HTTP"

# The demo page and the configuration file: the command lines the system handed the recorders.
launched() {  # launched <count>: waits until the recorders have noted that many launches
  for _ in $(seq 40); do (($(wc -l <"$root/bin/launches.log" 2>/dev/null || echo 0) >= $1)) && return 0; sleep 0.25; done
  return 1
}
menu 2  # 打开demo页面
launched 1 || fail "the menu's demo page started nothing"
menu 3  # 打开配置文件
launched 2 || fail "the menu's configuration file started nothing"
want=("cmd /c start http://localhost:$http" "notepad \"$(win "$app")\\Qoravint\\config.ini\"")
mapfile -t got <"$root/bin/launches.log"
[[ ${got[0]} == "${want[0]}" ]] || fail "the demo page ran [${got[0]}], not [${want[0]}]"
[[ ${got[1]} == "${want[1]}" ]] || fail "the configuration file ran [${got[1]}], not [${want[1]}]"
echo "ok: the menu runs ${want[0]} and ${want[1]}"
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

# A running face program and an open scanner for the end.
[[ $(get "http://127.0.0.1:$http/api/takePhoto") == *'"retcode":"0"'* ]] || fail "no picture from the face program"
[[ $(get "http://127.0.0.1:$http/api/InitFP") == *'"retcode":"1"'* ]] || fail "the scanner did not open"

"$wine" taskkill /im QorCard.exe >/dev/null 2>&1
for _ in $(seq 120); do kill -0 "$first" 2>/dev/null || break; sleep 0.5; done
kill -0 "$first" 2>/dev/null && fail "QorCard.exe did not end"
wait "$first"
rc=$?
first=0
[[ $rc == 0 ]] || fail "QorCard.exe ended with $rc"
[[ -z $(get "http://127.0.0.1:$http/api/Version") ]] || fail "HTTP still answers after the end"
# The exit steps ran in order. The stand-ins note when they are freed, which the end of a process
# does not; the scanner's close sends the indicator command; a killed face program notes no end
# of its input, which one left running would once its input closed with the end of the service.
line_of() { grep -nF -m 1 "$2" "$1" | cut -d: -f1; }
closed=$(line_of "$root/sim/calls.log" 'Scanner.indicator(1,0,0)')
[[ -n $closed ]] || fail "the scanner was not closed: $(tail -n 5 "$root/sim/calls.log")"
unloads=$(grep -c 'Unloaded module' "$root/out.log")
for lib in sdtapi.dll QorIDCardAPI.dll WltRS.dll; do
  at=$(line_of "$root/sim/calls.log" "unload($lib)")
  [[ -n $at ]] || fail "$lib was not freed: $(tail -n 5 "$root/sim/calls.log")"
  ((at > closed)) || fail "$lib was freed before the scanner was closed"
  card=$(grep -n 'Unloaded module' "$root/out.log" | grep -iF -m 1 "\\$lib" | cut -d: -f1)
  for fp in Orminth.dll Velatrix.dll; do
    freed=$(grep -n 'Unloaded module' "$root/out.log" | grep -iF -m 1 "\\$fp" | cut -d: -f1)
    [[ -n $freed ]] || fail "$fp was not freed (loader trace: $unloads unloads)"
    ((freed < card)) || fail "$fp was freed after $lib"
  done
done
sleep 1
grep -q '"args"' "$root/sim/vizorel.log" || fail "the face program never started"
grep -q '"end"' "$root/sim/vizorel.log" && fail "the face program was not killed: it saw its input end"
echo "ok: ended in order with status 0: face program killed, scanner closed, Orminth and Velatrix freed before the card-reader libraries"
