/*
 * Runs the QorCard program as a child and gathers its combined standard output and error into
 * output_. The pipe is made non-blocking right after start. readAvailable can then drain it
 * without waiting, while readUntil waits through poll. Both readUntil and waitExit keep reading,
 * so the child never stalls on a full pipe while a test waits for it.
 */
#include "cmake/tests/QorCardProcess.h"

#include "cmake/tests/ChildProcess.h"
#include "cmake/tests/QorTestPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace qortest {

using qor::testsupport::ChildOptions;
using qor::testsupport::startChild;

QorCardProcess::QorCardProcess(const Options& options) {
  ChildOptions child{.workDir = options.workDir,
                     .environment = {{"APPDATA", options.appData}},
                     // headless: the tests read the log on standard output
                     .unsetEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"},
                     .errorsToOutput = true};
  // The caller's pairs come after APPDATA.
  child.environment.insert(child.environment.end(), options.environment.begin(), options.environment.end());
  child_ = startChild({std::string(QOR_BINARY_DIR) + "/bin/QorCard"}, child);
  // Without this, a read with nothing written would block readAvailable.
  if (child_.output() >= 0) fcntl(child_.output(), F_SETFL, O_NONBLOCK);
}

bool QorCardProcess::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || child_.output() < 0) return false;
    pollfd p{child_.output(), POLLIN, 0};
    // A poll timeout or interruption only loops back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child_.output(), buf, sizeof buf);
    // Zero means the program closed its output, so no more text can come.
    if (n <= 0) return output_.find(text) != std::string::npos;
    output_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void QorCardProcess::readAvailable() {
  char buf[4096];
  for (ssize_t n; child_.output() >= 0 && (n = ::read(child_.output(), buf, sizeof buf)) > 0;)
    output_.append(buf, static_cast<std::size_t>(n));
}

void QorCardProcess::terminate() { child_.signal(SIGTERM); }

int QorCardProcess::waitExit(std::chrono::milliseconds limit) {
  if (!child_.started()) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    readAvailable();  // a full pipe would hold it up in its last log lines
    if (const auto status = child_.ended()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the limit, control goes to Child::stop with no further grace time.
  return child_.stop(std::chrono::milliseconds(0));
}

}  // namespace qortest
