#!/usr/bin/env bash
# The one place that installs what the project needs (Debian 12). Installs only what is missing.
# Usage: ./setup.sh            build and test needs
#        ./setup.sh bench      also the tools the benchmarks compare against
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost-dev libssl-dev libnghttp2-dev openssl
  nlohmann-json3-dev libtinyxml2-dev libturbojpeg0-dev libtiff-dev libudev-dev
  clang libclang-rt-14-dev ccache
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64
  dpkg-dev xvfb xdotool imagemagick curl trayer fonts-wqy-microhei
)
if [[ "${1:-}" == "bench" ]]; then
  packages+=(wrk nginx curl)
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi

# The Windows builds compile OpenSSL, libjpeg-turbo, nghttp2 and tinyxml2 from Debian's source
# packages (cmake/windeps.sh), which need a deb-src entry for the same suite.
debsrc=/etc/apt/sources.list.d/qor-deb-src.sources
if [[ ! -f $debsrc ]]; then
  echo "setup: adding $debsrc"
  $SUDO tee "$debsrc" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  $SUDO apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
