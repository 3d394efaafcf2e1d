// Preloaded into QorCard by the first-start crash test. Every call that changes something under
// the folder QORKILL_DIR (a file opened for writing, written, flushed, renamed, removed; a folder
// made) is counted and noted on standard error as "qorkill <n> <call>"; the QORKILL_AT-th ends the
// process with SIGKILL before it runs (0: count only). With QORKILL_NOBIND set, binding an
// internet socket fails, so a first start with the default ports takes none of them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long g_count;

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

static int underDir(const char* path) {
  const char* dir = getenv("QORKILL_DIR");
  if (!dir || !*dir || !path) return 0;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int fdUnderDir(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return underDir(path);
}

// Counts one call; the chosen one does not return.
static void counted(const char* call) {
  static ssize_t (*realWrite)(int, const void*, size_t);
  if (!realWrite) realWrite = (ssize_t(*)(int, const void*, size_t))next("write");
  const long n = __atomic_add_fetch(&g_count, 1, __ATOMIC_SEQ_CST);
  char line[128];
  const int len = snprintf(line, sizeof line, "qorkill %ld %s\n", n, call);
  if (len > 0) (void)realWrite(2, line, (size_t)len);
  const char* at = getenv("QORKILL_AT");
  if (at && atol(at) == n) kill(getpid(), SIGKILL);
}

static int writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

static mode_t modeArg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; }

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  if (writes(flags) && underDir(path)) counted("open");
  return ((int (*)(const char*, int, ...))next("open"))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeArg(flags, ap);
  va_end(ap);
  if (writes(flags) && underDir(path)) counted("open");
  return ((int (*)(const char*, int, ...))next("open64"))(path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
  if (strpbrk(mode, "wa+") && underDir(path)) counted("fopen");
  return ((FILE * (*)(const char*, const char*)) next("fopen"))(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (strpbrk(mode, "wa+") && underDir(path)) counted("fopen");
  return ((FILE * (*)(const char*, const char*)) next("fopen64"))(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (fd > 2 && fdUnderDir(fd)) counted("write");
  return ((ssize_t(*)(int, const void*, size_t))next("write"))(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  if (fd > 2 && fdUnderDir(fd)) counted("writev");
  return ((ssize_t(*)(int, const struct iovec*, int))next("writev"))(fd, iov, count);
}

int fsync(int fd) {
  if (fdUnderDir(fd)) counted("fsync");
  return ((int (*)(int))next("fsync"))(fd);
}

int fdatasync(int fd) {
  if (fdUnderDir(fd)) counted("fdatasync");
  return ((int (*)(int))next("fdatasync"))(fd);
}

int rename(const char* from, const char* to) {
  if (underDir(from) || underDir(to)) counted("rename");
  return ((int (*)(const char*, const char*))next("rename"))(from, to);
}

int unlink(const char* path) {
  if (underDir(path)) counted("unlink");
  return ((int (*)(const char*))next("unlink"))(path);
}

int remove(const char* path) {
  if (underDir(path)) counted("remove");
  return ((int (*)(const char*))next("remove"))(path);
}

int mkdir(const char* path, mode_t mode) {
  if (underDir(path)) counted("mkdir");
  return ((int (*)(const char*, mode_t))next("mkdir"))(path, mode);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (getenv("QORKILL_NOBIND") && addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    errno = EADDRINUSE;
    return -1;
  }
  return ((int (*)(int, const struct sockaddr*, socklen_t))next("bind"))(fd, addr, len);
}
