#!/usr/bin/env bash
# Makes 32-bit wine (wine32:i386) run on an x86-64 kernel without IA-32 emulation, through
# qemu-user: builds Debian's qemu 7.2 i386-linux-user with one patch (a GDT per guest thread),
# a preload shim (MAP_FIXED_NOREPLACE semantics; wine's %fs on per-thread LDT entries), a binfmt
# wrapper (guest base 0, the shim preloaded) and registers it for i386 ELF. Run as root.
# Optional: test.sh does not run it. See README.md beside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=/usr/local/lib/qemu-i386-wine
work=${WORK:-/var/tmp/qemu-i386-wine}
export DEBIAN_FRONTEND=noninteractive
apt-get install -y meson ninja-build pkg-config libglib2.0-dev zlib1g-dev clang >/dev/null
mkdir -p "$work" && cd "$work"
v=$(apt-cache showsrc qemu | sed -n 's/^Version: //p' | sort -rV | head -n 1)
[[ -d qemu-src ]] || { mkdir qemu-src && (cd qemu-src && apt-get source -qq "qemu=$v"); }
src=$(ls -d "$work"/qemu-src/qemu-*/ | head -n 1)
(cd "$src" && { patch -p1 --forward <"$here/qemu-per-thread-gdt.patch" || true; })
mkdir -p "$src/b" && cd "$src/b"
[[ -f build.ninja ]] || ../configure --target-list=i386-linux-user --static --disable-system --disable-tools \
  --disable-docs --disable-werror >conf.log
ninja -j 4 qemu-i386 >build.log
install -D -m 755 qemu-i386 "$dest/qemu-i386"
cd "$work"
mkdir -p lib/i386-linux-gnu lib/x86_64-linux-gnu
clang -m32 -O2 -fPIC -shared -nostdlib -ffreestanding -o lib/i386-linux-gnu/libqemu-noreplace.so \
  "$here/noreplace.c" /lib/i386-linux-gnu/libc.so.6
clang -O2 -fPIC -shared -nostdlib -o lib/x86_64-linux-gnu/libqemu-noreplace.so "$here/noreplace.c"
cc -O2 -static -o qemu-i386-wine "$here/qemu-i386-wine.c"
install -D -m 644 lib/i386-linux-gnu/libqemu-noreplace.so "$dest/lib/i386-linux-gnu/libqemu-noreplace.so"
install -D -m 644 lib/x86_64-linux-gnu/libqemu-noreplace.so "$dest/lib/x86_64-linux-gnu/libqemu-noreplace.so"
install -D -m 755 qemu-i386-wine "$dest/qemu-i386-wine"
# Guest base 0 needs the low 64 KiB left out (Debian's default; qemu reserves from it up).
sysctl -w vm.mmap_min_addr=65536 >/dev/null
[[ -f /proc/sys/fs/binfmt_misc/register ]] || mount binfmt_misc -t binfmt_misc /proc/sys/fs/binfmt_misc
[[ -f /proc/sys/fs/binfmt_misc/qemu-i386 ]] && echo -1 >/proc/sys/fs/binfmt_misc/qemu-i386
echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$dest"'/qemu-i386-wine:F' \
  >/proc/sys/fs/binfmt_misc/register
/usr/lib/wine/wine --version
