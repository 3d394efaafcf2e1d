#!/usr/bin/env bash
# Builds the release configuration and starts what exists of the system.
set -euo pipefail
cd "$(dirname "$0")"

./setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

if [[ -x build/release/bin/QorCard ]]; then
  exec build/release/bin/QorCard
fi
echo "run.sh: the libraries are built in build/release/bin; the QorCard service is not part of the build yet."
