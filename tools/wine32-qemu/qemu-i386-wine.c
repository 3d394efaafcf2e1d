/* binfmt_misc interpreter for i386 ELF programs: qemu-i386 (7.2 with a GDT per thread) with the MAP_FIXED_NOREPLACE
   shim preloaded into every guest ($LIB picks the empty 64-bit copy in 64-bit children such as
   wineserver64). Registered without the P flag: argv[1] is the program's path. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char** args = calloc((size_t)argc + 8, sizeof *args);
  if (!args) return 127;
  int n = 0;
  args[n++] = "qemu-i386";
  /* Guest addresses equal host ones: the 64-bit wineserver reads a client's memory (ptrace,
     /proc/pid/mem) at the addresses the client names. Needs vm.mmap_min_addr >= 65536, as
     qemu reserves the guest space from mmap_min_addr up. */
  args[n++] = "-B";
  args[n++] = "0";
  args[n++] = "-E";
  args[n++] = "LD_PRELOAD=/usr/local/lib/qemu-i386-wine/$LIB/libqemu-noreplace.so";
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;
  execv("/usr/local/lib/qemu-i386-wine/qemu-i386", args);
  perror("qemu-i386-wine: /usr/local/lib/qemu-i386-wine/qemu-i386");
  return 127;
}
