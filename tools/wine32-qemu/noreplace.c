/* LD_PRELOAD shim for 32-bit wine under qemu-user 7.2 (i386 guest on an x86-64 host whose kernel
   runs no 32-bit programs). Two things qemu gets wrong for wine:
   - MAP_FIXED_NOREPLACE is taken as a plain hint, mapping elsewhere when the range is taken; wine
     reserves its address space on the flag failing with EEXIST. Give it that.
   - The GDT is one table for all guest threads, so set_thread_area's per-thread TLS entry is not
     per thread: wine's %fs (the TEB) of one thread points at another's after it is reloaded. Fail
     wine's request for a GDT entry of its own (set_thread_area with entry -1 through syscall());
     wine then gives each thread an LDT entry of its own, which the shared table keeps apart.
     glibc's own TLS entry (%gs) is set up by ld.so without syscall() and is not touched.
   The 64-bit build is empty (only so that $LIB resolves in 64-bit children). */
#if defined(__i386__)
typedef unsigned int size_t;
extern int* __errno_location(void);
#define SYS_set_thread_area 243
#define ENOSYS 38

struct user_desc_ {
  unsigned int entry_number;
  unsigned int base_addr;
};

/* int $0x80 with six arguments (ebp is the sixth); returns the kernel's value, -errno on error. */
long raw_syscall6(long nr, long a, long b, long c, long d, long e, long f);
__asm__(
    ".text\n"
    ".globl raw_syscall6\n"
    ".hidden raw_syscall6\n"
    ".type raw_syscall6,@function\n"
    "raw_syscall6:\n"
    "  push %ebp\n  push %edi\n  push %esi\n  push %ebx\n"
    "  mov 20(%esp),%eax\n  mov 24(%esp),%ebx\n  mov 28(%esp),%ecx\n  mov 32(%esp),%edx\n"
    "  mov 36(%esp),%esi\n  mov 40(%esp),%edi\n  mov 44(%esp),%ebp\n"
    "  int $0x80\n"
    "  pop %ebx\n  pop %esi\n  pop %edi\n  pop %ebp\n"
    "  ret\n");

static long real_syscall(long nr, long a, long b, long c, long d, long e, long f) {
  long r = raw_syscall6(nr, a, b, c, d, e, f);
  if (r < 0 && r > -4096) {
    *__errno_location() = (int)-r;
    return -1;
  }
  return r;
}

long syscall(long nr, ...) {
  __builtin_va_list ap;
  long a[6];
  __builtin_va_start(ap, nr);
  for (int i = 0; i < 6; ++i) a[i] = __builtin_va_arg(ap, long);
  __builtin_va_end(ap);
  if (nr == SYS_set_thread_area && a[0] && ((struct user_desc_*)a[0])->entry_number == 0xffffffffu) {
    *__errno_location() = ENOSYS;
    return -1;
  }
  return real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

#define SYS_mmap2 192
#define SYS_munmap 91
#define MAP_FIXED_NOREPLACE 0x100000
#define EEXIST 17
#define EINVAL 22

static void* mmap2_raw(void* addr, size_t len, int prot, int flags, int fd, unsigned long pgoff) {
  return (void*)real_syscall(SYS_mmap2, (long)addr, (long)len, prot, flags, fd, (long)pgoff);
}

static void* mmap_common(void* addr, size_t len, int prot, int flags, int fd, unsigned long long off) {
  if (off & 4095) {
    *__errno_location() = EINVAL;
    return (void*)-1;
  }
  if (!(flags & MAP_FIXED_NOREPLACE)) return mmap2_raw(addr, len, prot, flags, fd, (unsigned long)(off >> 12));
  void* p = mmap2_raw(addr, len, prot, flags & ~MAP_FIXED_NOREPLACE, fd, (unsigned long)(off >> 12));
  if (p != (void*)-1 && p != addr) {
    real_syscall(SYS_munmap, (long)p, (long)len, 0, 0, 0, 0);
    *__errno_location() = EEXIST;
    return (void*)-1;
  }
  return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, unsigned long long off) {
  return mmap_common(addr, len, prot, flags, fd, off);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, long off) {
  return mmap_common(addr, len, prot, flags, fd, (unsigned long long)(unsigned long)off);
}
#endif
