#!/usr/bin/env bash
# Cross-builds the service's outside libraries for MinGW-w64 from Debian's source packages:
# OpenSSL, libjpeg-turbo, nghttp2 and tinyxml2, static, into a cache outside the clone keyed by
# triple and version, so a machine builds each once.
# Usage: cmake/windeps.sh [--check] <i686|x86_64> [cache-root]    prints the install prefix on its
# last line. With --check it builds and fetches nothing: it prints the prefix only when it is
# already complete in the cache, and exits 1 otherwise.
set -euo pipefail

check=0
if [[ ${1:-} == --check ]]; then check=1; shift; fi
arch=${1:?usage: windeps.sh [--check] i686|x86_64 [cache-root]}
case $arch in
  # OpenSSL's 32-bit x86 assembly refers to a global offset table, which COFF objects cannot.
  i686) triple=i686-w64-mingw32; ossl_target=mingw; ossl_extra=no-asm ;;
  x86_64) triple=x86_64-w64-mingw32; ossl_target=mingw64; ossl_extra="" ;;
  *) echo "windeps: unknown architecture $arch" >&2; exit 2 ;;
esac
cache=${2:-${QOR_WINDEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qor-windeps}}
here=$(cd "$(dirname "$0")" && pwd)
jobs=${QOR_WINDEPS_JOBS:-$(nproc)}
packages=(openssl libjpeg-turbo nghttp2 tinyxml2)

# The source version of each package that apt offers (newest first; a mirror may lack one).
versions() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -rV | uniq; }

fetch() {  # fetch <package> -> sets src_dir and version
  local pkg=$1 v up dir
  for v in $(versions "$pkg"); do
    up=${v%-*}; up=${up#*:}
    dir=$cache/src/$pkg/$v
    if [[ ! -f $dir/.done ]]; then
      ((check)) && continue
      rm -rf "$dir"; mkdir -p "$dir"
      (cd "$dir" && apt-get source -qq "$pkg=$v" >"$dir/fetch.log" 2>&1) || continue
      touch "$dir/.done"
    fi
    src_dir=$dir/$pkg-$up; version=$v
    [[ -d $src_dir ]] && return 0
  done
  ((check)) && exit 1
  echo "windeps: no source package of $pkg could be fetched (is the deb-src entry of setup.sh there?)" >&2
  return 1
}

key=""
declare -A srcs vers
for pkg in "${packages[@]}"; do
  fetch "$pkg"
  srcs[$pkg]=$src_dir; vers[$pkg]=$version
  key+="$pkg-$version;"
done
# The key holds the options above and the build steps below (from the "Build steps" line on).
key+="$triple $ossl_target $ossl_extra;"
key+="script-$(sed -n '/^# Build steps/,$p' "$here/windeps.sh" | sha256sum | cut -c1-12)"
prefix="$cache/$triple/$(echo "$key" | sha256sum | cut -c1-16)"
if [[ -f $prefix/.complete ]]; then echo "$prefix"; exit 0; fi
((check)) && exit 1

# Build steps

rm -rf "$prefix" "$cache/$triple/work"
mkdir -p "$prefix/include" "$prefix/lib" "$cache/$triple/work"
work=$cache/$triple/work
toolchain=$here/mingw-$arch.cmake
log=$cache/$triple/build.log
: >"$log"
step() { echo "windeps: $triple: $*" >&2; }
run() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "windeps: failed: $*" >&2; exit 1; }; }

step "tinyxml2 ${vers[tinyxml2]}"
run "$triple-g++-posix" -O2 -std=c++17 -c "${srcs[tinyxml2]}/tinyxml2.cpp" -o "$work/tinyxml2.o"
run "$triple-ar" rcs "$prefix/lib/libtinyxml2.a" "$work/tinyxml2.o"
cp "${srcs[tinyxml2]}/tinyxml2.h" "$prefix/include/"

step "libjpeg-turbo ${vers[libjpeg-turbo]}"
run cmake -S "${srcs[libjpeg-turbo]}" -B "$work/jpeg" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_SIMD=OFF -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF
run cmake --build "$work/jpeg" -j "$jobs" --target turbojpeg-static
cp "$work/jpeg/libturbojpeg.a" "$prefix/lib/"
cp "${srcs[libjpeg-turbo]}/turbojpeg.h" "$prefix/include/"

step "nghttp2 ${vers[nghttp2]}"
run cmake -S "${srcs[nghttp2]}" -B "$work/nghttp2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON \
  -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DWITH_JEMALLOC=OFF \
  -DHAVE_CLOCK_GETTIME=0
run cmake --build "$work/nghttp2" -j "$jobs"
run cmake --install "$work/nghttp2"

# Only libssl and libcrypto, without the ciphers and protocols a local HTTPS server has no use for.
step "openssl ${vers[openssl]} (a few minutes)"
rm -rf "$work/openssl" && cp -r "${srcs[openssl]}" "$work/openssl"
(cd "$work/openssl" && run ./Configure "$ossl_target" --cross-compile-prefix="$triple-" \
  --prefix="$prefix" --libdir=lib no-shared no-tests no-module no-engine \
  no-legacy no-comp no-dtls no-srp no-ts no-camellia no-idea no-seed no-rc2 no-rc4 no-rc5 no-bf \
  no-cast no-mdc2 no-whirlpool no-aria no-sm2 no-sm3 no-sm4 $ossl_extra)
(cd "$work/openssl" && run make -j "$jobs" build_libs && run make install_dev)

rm -rf "$work"
printf '%s\n' "$key" >"$prefix/.complete"
echo "$prefix"
