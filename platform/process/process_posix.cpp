#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>
#include <cerrno>
#include <ctime>

#include "platform/process/process.h"
#include "platform/process/process_common.h"

extern char** environ;

namespace qor::process {

namespace {

std::error_code errnoCode(int e = errno) { return {e, std::generic_category()}; }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes with SIGPIPE held back on this thread, so a child that has gone gives EPIPE rather
// than ending the service; a SIGPIPE raised meanwhile is taken off again.
ssize_t writeNoSignal(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

std::string platformProgramName(std::string_view windowsName) {
  std::string name(windowsName);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

struct Child::Impl {
  pid_t pid = -1;
  int in = -1;   // our end of the child's standard input
  int out = -1;  // our end of the child's standard output
  detail::LineReader reader;

  void closePipes() {
    closeFd(in);
    closeFd(out);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() { kill(); }

std::unique_ptr<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                                    std::error_code& ec) {
  ec.clear();
  int inPipe[2], outPipe[2];
  // Close-on-exec, so no other program started meanwhile holds our ends open.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    ec = errnoCode();
    return nullptr;
  }
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ec = errnoCode();
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return nullptr;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  // Nothing else of ours (sockets, files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with no signal blocked and SIGPIPE at its default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ec = errnoCode(rc);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->in = inPipe[1];
  impl->out = outPipe[0];
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

long Child::id() const { return impl_->pid; }

std::error_code Child::write(std::string_view data) {
  while (!data.empty()) {
    if (impl_->in < 0) return std::make_error_code(std::errc::broken_pipe);
    const ssize_t n = writeNoSignal(impl_->in, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoCode();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ReadResult Child::readLine(std::string& line, Clock::time_point deadline, std::error_code& ec) {
  const int fd = impl_->out;
  return impl_->reader.readLine(
      line, deadline, ec, [fd](char* buf, std::size_t size, Clock::time_point until, std::error_code& err) -> long {
        if (fd < 0) {
          err = std::make_error_code(std::errc::bad_file_descriptor);
          return -1;
        }
        for (;;) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
          if (left <= 0) return -2;
          pollfd p{fd, POLLIN, 0};
          const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
          if (pr < 0 && errno != EINTR) {
            err = errnoCode();
            return -1;
          }
          if (pr <= 0) continue;
          const ssize_t n = ::read(fd, buf, size);
          if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            err = errnoCode();
            return -1;
          }
          return static_cast<long>(n);
        }
      });
}

void Child::discardPending() {
  impl_->reader.clear();
  if (impl_->out < 0) return;
  char buf[4096];
  for (;;) {
    pollfd p{impl_->out, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    if (::read(impl_->out, buf, sizeof buf) <= 0) return;
  }
}

bool Child::running() {
  if (impl_->pid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
  if (r == 0) return true;
  // Ended (reaped now), or no longer ours to wait for.
  impl_->pid = -1;
  impl_->closePipes();
  return false;
}

void Child::kill() {
  if (impl_->pid > 0) {
    ::kill(impl_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->pid = -1;
  }
  impl_->closePipes();
}

int usableCpus() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

void giveFreeHeapBack() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void keepLargeBlocksOutOfTheHeap() {
#if defined(__GLIBC__)
  // glibc raises its mmap threshold to the largest block freed so far (up to 32 MB): after one
  // burst of large blocks every later one comes from the heap and stays there once freed. A
  // fixed threshold keeps them in mappings of their own.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void raiseOpenFileLimit(std::size_t wanted) {
  const auto want = static_cast<rlim_t>(wanted);
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= want) return;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(r.rlim_max, want);
  (void)setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace qor::process
