#!/usr/bin/env bash
# The one place that installs what the project needs (Debian 12). Installs only what is missing.
# Usage: ./setup.sh            what building and running the service needs (run.sh)
#        ./setup.sh test       also what the tests add (test.sh): test frameworks, clang, MinGW,
#                              wine, the desktop and browser test tools, node's test peers
#        ./setup.sh bench      also the tools the benchmarks compare against
# QOR_WINDOWS_TESTS=64 (test, bench): the Windows tests are to run as the 64-bit test build under
# wine64, so wine32 and tools/wine32-qemu are left out.
# A step that fails names its package and command, and setup fails.
set -euo pipefail

mode=${1:-run}
case $mode in
  run | test | bench) ;;
  *) echo "usage: ./setup.sh [test|bench]" >&2; exit 2 ;;
esac

# Building and running the service (release build, run.sh): compiler and build tools, the
# libraries the service links, openssl for the development certificate, curl for the examples,
# iproute2 (ss) for run.sh to name a program that holds one of its ports.
packages=(
  cmake ninja-build g++ pkg-config
  libboost-dev libssl-dev libnghttp2-dev openssl
  nlohmann-json3-dev libtinyxml2-dev libturbojpeg0-dev libudev-dev
  libgtk-3-dev libnotify-dev
  curl iproute2
)
if [[ $mode != run ]]; then
  packages+=(
    libgtest-dev libgmock-dev googletest libbenchmark-dev libtiff-dev
    clang libclang-rt-14-dev clang-format ccache
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
    wine64
    xvfb trayer dunst dbus-x11 xdotool x11-utils imagemagick fonts-wqy-microhei
    python3
    chromium firefox-esr libnss3-tools
    dpkg-dev
  )
fi
if [[ $mode == bench ]]; then
  packages+=(wrk nginx nghttp2-client linux-perf valgrind)  # h2load; perf for profiling the service under load; callgrind
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi

fail() {
  echo "setup: $*" >&2
  exit 1
}
# apt-get, waiting up to 10 minutes for the package manager's lock, which another apt-get or
# unattended-upgrades may hold on a fresh machine.
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"; }
# apt-get update does not wait for the lock of the package lists: once more after a pause.
apt_update() {
  apt_get update -qq && return
  echo "setup: apt-get update failed (above); once more in 30 s" >&2
  sleep 30
  apt_get update -qq || fail "apt-get update failed twice (above)${1:+, so $1 cannot be installed}"
}

# The Windows builds compile OpenSSL, libjpeg-turbo, nghttp2 and tinyxml2 from Debian's source
# packages (cmake/windeps.sh), which need a deb-src entry for the same suite.
debsrc=/etc/apt/sources.list.d/qor-deb-src.sources
if [[ $mode != run && ! -f $debsrc ]]; then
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
  apt_update "the Windows libraries' sources"
fi

# install_missing <package>...: installs those of the packages that are not installed.
install_missing() {
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    apt_update "${missing[*]}"
    apt_get install -y -qq "${missing[@]}" || fail "could not install ${missing[*]} (apt-get install -y ${missing[*]}, above)"
  fi
}
install_missing "${packages[@]}"

# tools/node from its committed lock file into tools/node/node_modules (git-ignored): for running,
# the socket.io client whose browser bundle the push pages load; for the tests, also puppeteer-core,
# which drives chromium. node and npm are not Debian's; without them the push pages cannot connect.
node_dir="$(dirname "$0")/tools/node"
node_lock=$node_dir/node_modules/.package-lock.json
if [[ $mode == run ]]; then
  node_wanted=$node_dir/node_modules/socket.io-client/dist/socket.io.js npm_args=(--omit=dev)
else
  node_wanted=$node_dir/node_modules/puppeteer-core/package.json npm_args=()
fi
if [[ ! -f $node_wanted || ! -f $node_lock || $node_dir/package-lock.json -nt $node_lock ]]; then
  if command -v npm >/dev/null; then
    echo "setup: npm ci ${npm_args[*]} in tools/node"
    (cd "$node_dir" && npm ci "${npm_args[@]}" --no-audit --no-fund --ignore-scripts --loglevel=error) ||
      fail "npm ci ${npm_args[*]} in tools/node failed (above)"
  else
    echo "setup: npm is missing, so the push pages and the socket.io client tests cannot run" >&2
  fi
fi

# The Windows tests run as the deliverables do, 32-bit, under wine's 32-bit loader (wine32:i386).
# Where the kernel runs no 32-bit programs (IA-32 emulation off) it starts only through qemu-user:
# tools/wine32-qemu builds that once into ~/.cache/qor-wine32-qemu and registers it for i386
# programs (binfmt_misc, as root). Where that cannot be done setup fails; QOR_WINDOWS_TESTS=64
# asks for the 64-bit test build under wine64 instead.
if [[ $mode != run && ${QOR_WINDOWS_TESTS:-32} != 64 ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "setup: adding the i386 architecture"
    $SUDO dpkg --add-architecture i386 || fail "dpkg --add-architecture i386 failed, so wine32:i386 cannot be installed"
    apt_update wine32:i386
  fi
  install_missing wine32:i386
  kit="$(dirname "$0")/tools/wine32-qemu"
  if "$kit/install.sh" --needed; then
    echo "setup: this kernel runs no 32-bit programs: wine32 through qemu-user (tools/wine32-qemu)"
    install_missing meson ninja-build pkg-config libglib2.0-dev zlib1g-dev clang dpkg-dev
    "$kit/install.sh" || fail "tools/wine32-qemu/install.sh failed (above), so wine32 cannot run on this kernel;" \
      "QOR_WINDOWS_TESTS=64 ./setup.sh test (and ./test.sh) runs the Windows tests 64-bit under wine64 instead"
  fi
fi
