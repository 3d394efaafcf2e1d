// A program started for a test with a pipe on its standard output and, when asked, on its
// standard input (POSIX: fork and exec).
#pragma once

#include <sys/types.h>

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

struct Child {
  pid_t pid = -1;   // -1 when it could not be started
  int input = -1;   // the write end of its standard input, when piped
  int output = -1;  // the read end of its standard output
};

// Starts argv[0] (looked up on PATH when it names no folder) with argv as its arguments. The
// caller owns the child and the pipe ends. In the child a failed change of folder ends it with
// status 120, a failed exec with 127.
Child startChild(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace qor::testsupport
