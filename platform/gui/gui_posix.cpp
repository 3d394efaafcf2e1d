// The POSIX side of the GUI facility: starting programs, the termination signals and the
// instance lock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/gui/backend.h"
#include "platform/gui/gui.h"

extern char** environ;

namespace qor::gui {

namespace {

// A handler that only writes a byte to a pipe, rather than signals blocked for sigwait: blocked
// signals would be inherited by every program started from here, and any thread that existed
// before the mask was set could take the signal and end the process at once.
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void quitOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread([] {
      for (;;) {
        char byte = 0;
        const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        if (n == 1) {
          Application::instance().quit(0);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

namespace {

int g_lockFd = -1;
std::mutex g_lockMutex;

}  // namespace

int os::spawn(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  if (!wait) {
    // Reap it in the background so it leaves no zombie.
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string desktopOpener() { return "xdg-open"; }
std::vector<std::string> browseCommand(const std::string& address) { return {desktopOpener(), address}; }
std::vector<std::string> editCommand(const std::string& file) { return {desktopOpener(), file}; }

InstanceLock acquireInstanceLock(const fs::Path& lockFile) {
  std::lock_guard lock(g_lockMutex);
  if (g_lockFd >= 0) return InstanceLock::Acquired;
  // It lies in the data folder, whose files are its owner's alone.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? InstanceLock::HeldElsewhere : InstanceLock::Unavailable;
  }
  g_lockFd = fd;
  return InstanceLock::Acquired;
}

void releaseInstanceLock() {
  std::lock_guard lock(g_lockMutex);
  if (g_lockFd >= 0) {
    ::close(g_lockFd);
    g_lockFd = -1;
  }
}

}  // namespace qor::gui
