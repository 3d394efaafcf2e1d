#!/usr/bin/env bash
# Starts a built QorCard in the foreground with a demo folder: HTTP on 8989, HTTPS on 9199 with a
# development CA and a server certificate made here (tools/make-dev-cert.sh), socket.io on 5000 with a push page, the stand-in reader with
# a sample card, the simulated fingerprint scanner and the stand-in face program. run.sh builds
# the release configuration and runs this on it; the example check runs it on a test build.
# Usage: tools/run-demo.sh [build folder, default build/release]
#   QORSIM_CARD    resident (default), hmt or foreigner: the sample card
#   QORSIM_READER  usb (default): the standard reader on USB port 1001;
#                  hid: the maker's USB-HID reader on port 9999, with an M1 card beside the sample card
#   QOR_DEMO_DIR   the demo folder (default: demo in the build folder); a config.ini already in its
#                  appdata/Qoravint is kept, so other ports can be set there
# Once the service's ports are open it says what to try on each, and names a port that did not open
# with the program holding it and the setting that moves it. Ctrl-C ends it in order.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)

card=${QORSIM_CARD:-resident}
if [[ ! -f $root/sim/samples/$card.json ]]; then
  echo "run.sh: no sample card \"$card\" (resident, hmt, foreigner)" >&2
  exit 1
fi
reader=${QORSIM_READER:-usb}
case $reader in
  usb | hid) ;;
  *) echo "run.sh: no stand-in reader \"$reader\" (usb, hid)" >&2; exit 1 ;;
esac

demo=${QOR_DEMO_DIR:-$build/demo}
data=$demo/appdata/Qoravint
work=$demo/work
# The data folder holds card holders' data and the keys: the owner's alone (its parents as they come).
# shellcheck disable=SC2174
[[ -d $data ]] || mkdir -p -m 700 "$data"
mkdir -p "$work"
cp -f "$root/service/main.ico" "$work/main.ico"
# The demo page that "/" serves, from the working folder.
rm -rf "$work/vue/QorCardFrontEnd/dist"
mkdir -p "$work/vue/QorCardFrontEnd"
cp -r "$root/service/frontend" "$work/vue/QorCardFrontEnd/dist"
# The socket.io port serves this folder: a push page and the socket.io client's browser bundle
# (from tools/node, which `./setup.sh` installs when npm is there).
mkdir -p "$work/asset"
cp -f "$root/service/asset/index.html" "$work/asset/index.html"
client=$root/tools/node/node_modules/socket.io-client/dist/socket.io.js
if [[ -f $client ]]; then
  cp -f "$client" "$work/asset/socket.io.js"
  cp -f "$client" "$work/vue/QorCardFrontEnd/dist/static/socket.io.js"
fi
# The stand-in face program, started by the service as ./Vizorel/Vizorel from the working folder.
ln -sfn "$build/sim/Vizorel" "$work/Vizorel"

# The development CA and the server certificate signed by it, made on the first start and renewed
# before they expire; a server.crt of the user's own is left alone.
"$root/tools/make-dev-cert.sh" "$data"

# The stand-in reader (sim/README.md) with the sample card; its state and call log are in the
# demo folder. The service's reader discovery finds it at start-up.
mkdir -p "$demo/sim"
rm -f "$demo/sim/m1.json"
if [[ $reader == hid ]]; then
  sed -f "$root/sim/samples/reader-hid.sed" "$root/sim/samples/$card.json" >"$demo/sim/state.json"
  grep -q '"port": 9999' "$demo/sim/state.json" || { echo "run.sh: $card.json has no reader line" >&2; exit 1; }
else
  cp -f "$root/sim/samples/$card.json" "$demo/sim/state.json"
fi
export QORSIM_DIR=$demo/sim
# The simulated fingerprint scanner (sim/README.md): the real Velatrix reaches it through its
# transport module; a finger lies on it, another impression of the sample card's first finger.
mkdir -p "$demo/sim/prints"
"$build/bin/qorsim_fpprints" "$demo/sim/prints"
export QOR_VELATRIX_TRANSPORT=QorScannerSim.dll

# The ports that config.ini sets, or the defaults that the service writes into a new one.
ini() {
  local section=$1 key=$2 value=$3 line in=0
  if [[ -f $data/config.ini ]]; then
    while IFS= read -r line; do
      line=${line%$'\r'}
      if [[ $line =~ ^[[:space:]]*\[(.*)\] ]]; then
        [[ ${BASH_REMATCH[1]} == "$section" ]] && in=1 || in=0
      elif ((in)) && [[ $line =~ ^[[:space:]]*${key}[[:space:]]*[:=][[:space:]]*([^[:space:]]+) ]]; then
        value=${BASH_REMATCH[1]}
      fi
    done <"$data/config.ini"
  fi
  echo "$value"
}
web=$(ini Ports webapiPort 8989)
tls=$(ini Https webapiPort 9199)
sio=$(ini Ports socketioPort 5000)

# The banner, once the service has opened its ports: what to try on each port that opened, and for
# one that did not, the program that holds it (as far as ss or lsof may show it to this user) and
# the setting that moves it. It runs beside the service, which keeps this script's process.
qor=$$
# Whether process $1 listens on TCP port $2: the kernel's listening sockets of that port against
# the process's descriptors.
listens() {
  local fd link inode inodes
  inodes=$(listeners "$2")
  [[ -n $inodes ]] || return 1
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    for inode in $inodes; do [[ $link == "socket:[$inode]" ]] && return 0; done
  done
  return 1
}
# The inodes of the sockets listening on TCP port $1, any address.
listeners() {
  local hex
  printf -v hex '%04X' "$1"
  awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
# "name (pid N)" of each program listening on TCP port $1, or nothing when none can be seen.
holders() {
  local found=""
  if command -v ss >/dev/null; then
    found=$(ss -Hltnp "sport = :$1" 2>/dev/null | grep -o '("[^"]*",pid=[0-9]*' |
      sed -E 's/^\("([^"]*)",pid=([0-9]*)$/\1 (pid \2)/')
  fi
  if [[ -z $found ]] && command -v lsof >/dev/null; then
    found=$(lsof -nP -iTCP:"$1" -sTCP:LISTEN -Fpc 2>/dev/null |
      awk '/^p/ { pid = substr($0, 2) } /^c/ { print substr($0, 2) " (pid " pid ")" }')
  fi
  [[ -n $found ]] && sort -u <<<"$found" | head -n 3 | awk 'NR > 1 { printf ", " } { printf "%s", $0 }'
}
# Why port $2 of $1 did not open, and the config.ini setting ($3) that moves it.
not_open() {
  local what=$1 port=$2 setting=$3 who
  if [[ -n $(listeners "$port") ]]; then
    who=$(holders "$port")
    [[ -n $who ]] || who="another program (sudo ss -ltnp \"sport = :$port\" names it)"
    echo "run.sh: $what did not open: port $port is held by $who;" \
      "stop it, or give $what another port with $setting in $data/config.ini and start again"
  else
    echo "run.sh: $what did not open on port $port (the log says why); $setting in $data/config.ini sets its port"
  fi
}
banner() {
  set +e
  local ports=("$web" "$sio" "$tls") state=(wait wait wait) i j k later pending
  # 30 s at most. A port another program holds is given up once a port the service opens after it
  # (HTTP, then socket.io, then HTTPS) is open, or after 2 s; one nobody holds, after 10 s.
  for ((i = 0; i < 300; i++)); do
    kill -0 "$qor" 2>/dev/null || return
    pending=0
    for k in 0 1 2; do
      [[ ${state[k]} == wait ]] || continue
      if listens "$qor" "${ports[k]}"; then
        state[k]=open
      else
        later=0
        for ((j = k + 1; j < 3; j++)); do [[ ${state[j]} == open ]] && later=1; done
        if [[ -n $(listeners "${ports[k]}") ]] && ((later || i >= 20)); then
          state[k]=held
        elif ((i >= 100)); then
          state[k]=closed
        else
          pending=1
        fi
      fi
    done
    ((pending)) || break
    sleep 0.1
  done
  local web_ok=${state[0]} sio_ok=${state[1]} tls_ok=${state[2]}
  if [[ $reader == hid ]]; then
    echo "run.sh: sample card \"$card\" and an M1 card on the maker's reader (port 9999): every route" \
      "succeeds but /api/GetSAMStatus, which answers 0x1 (it asks the standard reader's library)"
  else
    echo "run.sh: sample card \"$card\" on the standard reader (port 1001); the M1, beep and voice routes" \
      "need the maker's reader: QORSIM_READER=hid ./run.sh"
  fi
  if [[ $web_ok == open ]]; then
    echo "run.sh: try: curl 'http://localhost:$web/api/ReadMsg?cardImg=1&Fp=1' (docs/API.md has every route);" \
      "the demo page is http://localhost:$web/"
  else
    not_open HTTP "$web" "[Ports] webapiPort"
  fi
  if [[ $tls_ok == open ]]; then
    if [[ -f $data/dev-ca.crt ]] && openssl verify -CAfile "$data/dev-ca.crt" "$data/server.crt" >/dev/null 2>&1; then
      echo "run.sh: HTTPS on $tls: curl --cacert $data/dev-ca.crt https://localhost:$tls/api/Version;" \
        "browsers trust it after tools/trust-dev-cert.sh"
    else
      echo "run.sh: HTTPS on $tls with the data folder's own server.crt"
    fi
    [[ $web_ok == open ]] || echo "run.sh: meanwhile the API and the demo page answer on https://localhost:$tls/"
  else
    not_open HTTPS "$tls" "[Https] webapiPort"
  fi
  if [[ $sio_ok != open ]]; then
    not_open "socket.io push" "$sio" "[Ports] socketioPort"
  elif [[ -f $client ]]; then
    echo "run.sh: socket.io push on $sio; open http://localhost:$sio/ for the push page"
  else
    echo "run.sh: socket.io push on $sio; its push page and the demo page's push panel need the" \
      "socket.io client that ./setup.sh installs into tools/node when npm is there"
  fi
  echo "run.sh: data folder $data"
}
# Apart from this script's process, so that the service does not have it as a child.
(banner </dev/null &)

cd "$work"
export APPDATA=$demo/appdata
# Stand-ins for the outside card-reader libraries live in their own folder.
export LD_LIBRARY_PATH="$build/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$build/bin/QorCard"
