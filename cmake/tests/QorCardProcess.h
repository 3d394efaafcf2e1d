// QorCard started as a program for the tests: headless, in a working folder of its own, with the
// data folder in APPDATA and any further environment; what it writes to standard output and
// error is read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace qortest {

class QorCardProcess {
 public:
  struct Options {
    std::string appData;                                                // APPDATA
    std::string workDir;                                                // its working folder
    std::vector<std::pair<std::string, std::string>> environment = {};  // set for it too
  };

  explicit QorCardProcess(const Options& options);
  ~QorCardProcess();  // kills and reaps it when it still runs
  QorCardProcess(const QorCardProcess&) = delete;
  QorCardProcess& operator=(const QorCardProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads until the text has appeared in its output, or the time is up.
  bool readUntil(const std::string& text, std::chrono::milliseconds limit);
  const std::string& output() const { return output_; }
  void terminate();  // SIGTERM
  // Its exit status, -2 when a signal ended it, -1 when it did not end in time (it is then killed).
  int waitExit(std::chrono::milliseconds limit);

 private:
  void readAvailable();  // what it has written so far, without waiting

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

}  // namespace qortest
