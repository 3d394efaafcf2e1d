#include "cmake/tests/ChildProcess.h"

#include <unistd.h>

#include <cstdlib>

namespace qor::testsupport {

Child startChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  Child child;
  if (argv.empty()) return child;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe(out) != 0) return child;
  if (options.pipeInput && pipe(in) != 0) {
    close(out[0]);
    close(out[1]);
    return child;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (options.pipeInput) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
    }
    dup2(out[1], 1);
    if (options.errorsToOutput) dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(120);
    for (const auto& name : options.unsetEnvironment) unsetenv(name.c_str());
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (options.pipeInput) close(in[0]);
  close(out[1]);
  if (pid < 0) {
    if (options.pipeInput) close(in[1]);
    close(out[0]);
    return child;
  }
  child.pid = pid;
  child.input = in[1];
  child.output = out[0];
  return child;
}

}  // namespace qor::testsupport
