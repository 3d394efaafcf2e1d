/*
 * Starts a test program and keeps hold of it: startChild makes the pipes, forks, and in the child
 * points standard input, output and error at them, changes folder and environment, and then execs.
 * The parent keeps only the write end of the input pipe and the read end of the output pipe inside
 * a Child. A Child owns its pid and descriptors, and a move leaves -1 in the source. The
 * destructor and move assignment call release, which stops the program with no grace, and stop
 * closes the input before it waits or kills.
 */
#include "cmake/tests/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace qor::testsupport {

Child startChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  Child child;
  // An empty argv or a failed pipe gives a Child with pid -1, so started() is false.
  if (argv.empty()) return child;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe(out) != 0) return child;
  // If the input pipe fails, the output pipe is closed so that neither descriptor leaks.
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
    // execvp returns only when it fails.
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent closes the child's pipe ends. If it kept the output write end open, reading the
  // output would never reach end of file.
  if (options.pipeInput) close(in[0]);
  close(out[1]);
  if (pid < 0) {
    if (options.pipeInput) close(in[1]);
    close(out[0]);
    return child;
  }
  child.pid_ = pid;
  // in[1] stays -1 when no input pipe was asked for.
  child.input_ = in[1];
  child.output_ = out[0];
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The current program is stopped and its descriptors are closed before this object takes the
    // other's.
    release();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  // With zero grace the do-while checks ended() once and then kills.
  stop(std::chrono::milliseconds(0));
  if (output_ >= 0) close(output_);
  output_ = -1;
}

std::optional<int> Child::ended() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // WNOHANG returns 0 while the program runs and -1 on error, and both give nothing here.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

int Child::stop(std::chrono::milliseconds grace) {
  // Closing the input first lets a program that reads to end of file end by itself within the
  // grace.
  closeInput();
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + grace;
  do {
    if (const auto status = ended()) return *status;
    if (grace.count() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  // The blocking waitpid reaps the killed program, so no zombie is left.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

// Never with pid -1 or 0: kill() would reach every process or the whole group.
void Child::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

void Child::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

}  // namespace qor::testsupport
