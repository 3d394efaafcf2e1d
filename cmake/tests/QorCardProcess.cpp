#include "cmake/tests/QorCardProcess.h"

#include "cmake/tests/ChildProcess.h"
#include "cmake/tests/QorTestPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace qortest {

using qor::testsupport::Child;
using qor::testsupport::ChildOptions;
using qor::testsupport::startChild;

QorCardProcess::QorCardProcess(const Options& options) {
  ChildOptions child{.workDir = options.workDir,
                     .environment = {{"APPDATA", options.appData}},
                     // headless: the tests read the log on standard output
                     .unsetEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"},
                     .errorsToOutput = true};
  child.environment.insert(child.environment.end(), options.environment.begin(), options.environment.end());
  const Child started = startChild({std::string(QOR_BINARY_DIR) + "/bin/QorCard"}, child);
  pid_ = started.pid;
  if (pid_ < 0) return;
  fcntl(started.output, F_SETFL, O_NONBLOCK);
  out_ = started.output;
}

QorCardProcess::~QorCardProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool QorCardProcess::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return output_.find(text) != std::string::npos;
    output_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void QorCardProcess::readAvailable() {
  char buf[4096];
  for (ssize_t n; out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0;)
    output_.append(buf, static_cast<std::size_t>(n));
}

void QorCardProcess::terminate() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

int QorCardProcess::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    readAvailable();  // a full pipe would hold it up in its last log lines
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

}  // namespace qortest
