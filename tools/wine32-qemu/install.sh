#!/usr/bin/env bash
# Makes 32-bit wine (wine32:i386) run on an x86-64 kernel without IA-32 emulation, through
# qemu-user: Debian's qemu 7.2 i386-linux-user built with one patch (a GDT per guest thread), a
# preload shim (MAP_FIXED_NOREPLACE semantics; wine's %fs on per-thread LDT entries) and a
# binfmt_misc wrapper (guest base 0, the shim preloaded), registered for i386 ELF programs.
# setup.sh (test) runs it where the kernel runs no 32-bit programs; see README.md beside it.
# Usage: install.sh            builds into a cache outside the clone (once per machine: the key is
#                              qemu's source version and this folder's files), installs into
#                              /usr/local/lib/qemu-i386-wine and registers the handler (with sudo
#                              when not run as root); exits non-zero when wine32 does not start
#        install.sh --needed   exits 0 when this machine needs it: wine32 does not start as it is,
#                              or this handler is registered and on (the kernel is the same one)
# Needs the deb-src entry and the build packages that setup.sh adds (meson, libglib2.0-dev, clang).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=/usr/local/lib/qemu-i386-wine
handler=/proc/sys/fs/binfmt_misc/qemu-i386
wine32=/usr/lib/wine/wine
# Whether this kit's handler is registered and on.
registered() {
  [[ -f $handler && $(head -n 1 "$handler") == enabled ]] && grep -qx "interpreter $dest/qemu-i386-wine" "$handler"
}

if [[ ${1:-} == --needed ]]; then
  registered && exit 0
  ! "$wine32" --version >/dev/null 2>&1
  exit
fi

cache=${QOR_WINE32_QEMU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qor-wine32-qemu}
jobs=${QOR_WINE32_QEMU_JOBS:-$(nproc)}
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
step() { echo "wine32-qemu: $*" >&2; }

# qemu's source package, newest version that apt offers first (a mirror may lack one).
for v in $(apt-cache showsrc qemu | sed -n 's/^Version: //p' | sort -rV | uniq); do
  src=$cache/src/$v
  if [[ ! -f $src/.done ]]; then
    step "fetching qemu $v"
    rm -rf "$src" && mkdir -p "$src"
    (cd "$src" && apt-get source -qq --download-only "qemu=$v" >fetch.log 2>&1) || continue
    touch "$src/.done"
  fi
  break
done
[[ -f ${src:-}/.done ]] || {
  step "no qemu source package could be fetched: apt-get source qemu${v:+=$v}${src:+ (log: $src/fetch.log)}; is the deb-src entry of setup.sh there?"
  exit 1
}

# The key holds the source version, the patch, the two programs and the build steps below.
key=$( { echo "$v"; cat "$here/qemu-per-thread-gdt.patch" "$here/noreplace.c" "$here/qemu-i386-wine.c"
         sed -n '/^# Build steps/,/^# Install steps/p' "$here/install.sh"; } | sha256sum | cut -c1-16)
out=$cache/$key

# Build steps
if [[ ! -f $out/.complete ]]; then
  rm -rf "$out" "$cache/work"
  mkdir -p "$cache/work" "$out/lib/i386-linux-gnu" "$out/lib/x86_64-linux-gnu"
  log=$cache/work/build.log
  step "building qemu-i386 $v into $out (log: $log)"
  run() { "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; step "failed: $*"; exit 1; }; }
  run dpkg-source -x "$(ls "$src"/qemu_*.dsc | head -n 1)" "$cache/work/qemu"
  run patch -d "$cache/work/qemu" -p1 -i "$here/qemu-per-thread-gdt.patch"
  mkdir -p "$cache/work/qemu/b"
  (cd "$cache/work/qemu/b" && run ../configure --target-list=i386-linux-user --static --disable-system \
     --disable-tools --disable-docs --disable-werror)
  run ninja -C "$cache/work/qemu/b" -j "$jobs" qemu-i386
  cp "$cache/work/qemu/b/qemu-i386" "$out/"
  run clang -m32 -O2 -fPIC -shared -nostdlib -ffreestanding -o "$out/lib/i386-linux-gnu/libqemu-noreplace.so" \
    "$here/noreplace.c" /lib/i386-linux-gnu/libc.so.6
  run clang -O2 -fPIC -shared -nostdlib -o "$out/lib/x86_64-linux-gnu/libqemu-noreplace.so" "$here/noreplace.c"
  run cc -O2 -static -o "$out/qemu-i386-wine" "$here/qemu-i386-wine.c"
  rm -rf "$cache/work"
  touch "$out/.complete"
fi
# Install steps

# Nothing to do when these files are installed and registered already (re-registering would
# leave 32-bit programs that start meanwhile without their interpreter).
installed() {
  local f
  for f in qemu-i386 qemu-i386-wine lib/i386-linux-gnu/libqemu-noreplace.so lib/x86_64-linux-gnu/libqemu-noreplace.so; do
    cmp -s "$out/$f" "$dest/$f" || return 1
  done
  registered && (($(cat /proc/sys/vm/mmap_min_addr) == 65536))
}
if ! installed; then
  step "installing into $dest and registering it for i386 programs"
  $SUDO install -D -m 755 "$out/qemu-i386" "$dest/qemu-i386"
  $SUDO install -D -m 755 "$out/qemu-i386-wine" "$dest/qemu-i386-wine"
  for lib in i386-linux-gnu x86_64-linux-gnu; do
    $SUDO install -D -m 644 "$out/lib/$lib/libqemu-noreplace.so" "$dest/lib/$lib/libqemu-noreplace.so"
  done
  # Guest base 0 needs the low 64 KiB left out and no more (Debian's default; qemu reserves the
  # guest space from it up).
  $SUDO sysctl -q -w vm.mmap_min_addr=65536
  [[ -f /proc/sys/fs/binfmt_misc/register ]] || $SUDO mount binfmt_misc -t binfmt_misc /proc/sys/fs/binfmt_misc
  if [[ -f $handler ]]; then echo -1 | $SUDO tee "$handler" >/dev/null; fi
  echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$dest"'/qemu-i386-wine:F' |
    $SUDO tee /proc/sys/fs/binfmt_misc/register >/dev/null
fi
if ! "$wine32" --version >/dev/null 2>&1; then
  step "wine32 does not start through qemu-i386; the handler is switched off"
  echo 0 | $SUDO tee "$handler" >/dev/null
  exit 1
fi
step "wine32 runs through qemu-i386 ($("$wine32" --version))"
