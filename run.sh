#!/usr/bin/env bash
# Installs what building and running the service needs (./setup.sh), builds the release
# configuration and starts QorCard in the foreground with a demo folder under the build tree
# (tools/run-demo.sh): HTTP on 8989, HTTPS on 9199 with a development CA and certificate made here,
# socket.io on 5000 with a push page, the stand-in reader with a sample card.
# QORSIM_CARD (resident, hmt, foreigner) chooses the card, QORSIM_READER (usb, hid) the reader.
# Ctrl-C ends it in order.
set -euo pipefail
cd "$(dirname "$0")"

./setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec tools/run-demo.sh build/release
