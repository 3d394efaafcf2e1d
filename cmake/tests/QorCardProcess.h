// QorCard started as a program for the tests: headless, in a working folder of its own, with the
// data folder in APPDATA and any further environment; what it writes to standard output and
// error is read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cmake/tests/ChildProcess.h"

namespace qortest {

class QorCardProcess {
 public:
  struct Options {
    std::string appData;                                                // APPDATA
    std::string workDir;                                                // its working folder
    std::vector<std::pair<std::string, std::string>> environment = {};  // set for it too
  };

  explicit QorCardProcess(const Options& options);
  // The program is killed and reaped when the object goes while it still runs.

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }
  // Reads until the text has appeared in its output, or the time is up.
  bool readUntil(const std::string& text, std::chrono::milliseconds limit);
  const std::string& output() const { return output_; }
  void terminate();  // SIGTERM
  // Its exit status, -2 when a signal ended it, -1 when it did not end in time (it is then killed).
  int waitExit(std::chrono::milliseconds limit);

 private:
  void readAvailable();  // what it has written so far, without waiting

  qor::testsupport::Child child_;
  std::string output_;
};

}  // namespace qortest
