#!/usr/bin/env bash
# Builds the release configuration and starts QorCard in the foreground with a demo data folder
# under the build tree: HTTP on 8989, HTTPS on 9199 with a development certificate made here,
# socket.io on 5000 with a push page.
# Ctrl-C ends it in order.
set -euo pipefail
cd "$(dirname "$0")"

./setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

root=$PWD
demo=$root/build/release/demo
data=$demo/appdata/Qoravint
work=$demo/work
mkdir -p "$data" "$work"
cp -f service/main.ico "$work/main.ico"
# The socket.io port serves this folder: a push page and the socket.io client's browser bundle.
mkdir -p "$work/asset"
cp -f service/asset/index.html "$work/asset/index.html"
if [[ -f tools/node/node_modules/socket.io-client/dist/socket.io.js ]]; then
  cp -f tools/node/node_modules/socket.io-client/dist/socket.io.js "$work/asset/socket.io.js"
fi
# The stand-in face program, started by the service as ./Vizorel/Vizorel from the working folder.
ln -sfn "$root/build/release/sim/Vizorel" "$work/Vizorel"

if [[ ! -s $data/server.crt || ! -s $data/server.key ]]; then
  echo "run.sh: making a development certificate for localhost in $data"
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$data/server.key" -out "$data/server.crt" >/dev/null 2>&1
  chmod 600 "$data/server.key"
fi

# The stand-in reader (sim/README.md) holds a sample card: QORSIM_CARD=resident (default), hmt or
# foreigner. Its state and call log are in the demo folder.
card=${QORSIM_CARD:-resident}
if [[ ! -f sim/samples/$card.json ]]; then
  echo "run.sh: no sample card \"$card\" (resident, hmt, foreigner)" >&2
  exit 1
fi
mkdir -p "$demo/sim"
cp -f "sim/samples/$card.json" "$demo/sim/state.json"
export QORSIM_DIR=$demo/sim
# The simulated fingerprint scanner (sim/README.md): the real Velatrix reaches it through its
# transport module; a finger lies on it, another impression of the sample card's first finger.
mkdir -p "$demo/sim/prints"
"$root/build/release/bin/qorsim_fpprints" "$demo/sim/prints"
export QOR_VELATRIX_TRANSPORT=QorScannerSim.dll
# Until reader discovery runs at start-up, point the service at the stand-in reader's USB port.
if command -v curl >/dev/null; then
  (for _ in $(seq 100); do
    curl -fs -o /dev/null "http://localhost:8989/api/SetPort?port=1001" && exit 0
    sleep 0.1
  done) &
fi
echo "run.sh: sample card \"$card\" on the stand-in reader; try: curl 'http://localhost:8989/api/ReadMsg?cardImg=1&Fp=1'"
echo "run.sh: a finger on the simulated scanner; try: curl http://localhost:8989/api/InitFP, then" \
  "curl 'http://localhost:8989/api/GetFPData', then GetFPMatch with the card's FpData (README.md)"

cd "$work"
export APPDATA=$demo/appdata
# Stand-ins for the outside card-reader libraries live in their own folder.
export LD_LIBRARY_PATH="$root/build/release/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
echo "run.sh: data folder $data; try: curl http://localhost:8989/api/Version"
echo "run.sh: socket.io push on 5000; open http://localhost:5000/ for the push page"
exec "$root/build/release/bin/QorCard"
