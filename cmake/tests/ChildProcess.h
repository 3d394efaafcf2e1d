// A program started for a test with a pipe on its standard output and, when asked, on its
// standard input (POSIX: fork and exec). The object owns the program: when it goes, the program
// is stopped (see stop) and reaped, and the pipe ends are closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::testsupport {

struct ChildOptions {
  std::string workDir = {};                                           // empty: the test's own
  std::vector<std::pair<std::string, std::string>> environment = {};  // set for it
  std::vector<std::string> unsetEnvironment = {};                     // removed for it
  bool pipeInput = false;       // a pipe on its standard input, else it shares the test's
  bool errorsToOutput = false;  // its standard error into the output pipe too, else the test's
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // stop(0): killed at once when it still runs

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }      // -1 when it could not be started, or once reaped
  int input() const { return input_; }    // the write end of its standard input, when piped
  int output() const { return output_; }  // the read end of its standard output

  // Its end, without waiting: its exit status once it has ended (it is then reaped), -2 when a
  // signal ended it; nothing while it runs.
  std::optional<int> ended();
  // Closes its input, gives it `grace` to end, kills it when it has not, and reaps it. Its exit
  // status as ended() gives it, -1 when it had to be killed (or never ran).
  int stop(std::chrono::milliseconds grace);
  void signal(int number);  // when it still runs
  void closeInput();

 private:
  friend Child startChild(const std::vector<std::string>& argv, const ChildOptions& options);
  void release();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// Starts argv[0] (looked up on PATH when it names no folder) with argv as its arguments. In the
// child a failed change of folder ends it with status 120, a failed exec with 127.
Child startChild(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace qor::testsupport
