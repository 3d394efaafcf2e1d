// A child program with pipes on its standard input and output: start it, write to it, read its
// answer line by line with a time limit, see whether it still runs, kill and reap it; and this
// process's own resources: its limit of open files, the CPUs it may run on, its heap's free pages.
// Linux: posix_spawn with pipes, setrlimit, sched_getaffinity, glibc's malloc_trim and mallopt.
// Windows: CreateProcessW with inherited pipe ends, no window; no file limit, the heap as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qor::process {

// The file the platform runs for a Windows program name: "./Vizorel/Vizorel.exe" is
// "./Vizorel/Vizorel" on Linux and unchanged on Windows.
std::string platformProgramName(std::string_view windowsName);

// Raises the soft limit of the files this process may have open to wanted, as far as the hard
// limit lets; a higher or unlimited one stays as it is.
void raiseOpenFileLimit(std::size_t wanted);

// The CPUs this process may run on (its affinity where the system tells it), at least 1.
int usableCpus();

// Gives the heap's free pages back to the system (a while on a large heap: call it off the
// threads that must stay responsive).
void giveFreeHeapBack();

// Keeps blocks of a megabyte and more out of the heap, in mappings of their own that go back to
// the system as they are freed.
void keepLargeBlocksOutOfTheHeap();

enum class ReadResult {
  Line,      // a line up to and including LF
  End,       // the child's output ended (the text read so far is lost)
  Failed,    // a read error, or a line longer than the limit
  TimedOut,  // the deadline passed before a whole line came
};

class Child {
 public:
  using Clock = std::chrono::steady_clock;
  // Longest line readLine accepts.
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  ~Child();  // kills and reaps a running child
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts program (a path, not searched on PATH) with the arguments (UTF-8), in the working
  // folder of this process, its standard input and output on pipes and its standard error
  // inherited. Null with ec set when it cannot be started.
  static std::unique_ptr<Child> start(const std::string& program, const std::vector<std::string>& args,
                                      std::error_code& ec);

  // The child's process id.
  long id() const;

  // Writes all of data to the child's input; a child that has gone gives an error, never a
  // signal.
  std::error_code write(std::string_view data);

  // Reads one line, LF included, through a 4,096-byte buffer, waiting until the deadline.
  ReadResult readLine(std::string& line, Clock::time_point deadline, std::error_code& ec);

  // Drops what the child has written and nobody read yet, without waiting.
  void discardPending();

  // True while the child runs; once it has ended it is reaped and its pipes are closed.
  bool running();

  // Kills the child (when it runs), reaps it and closes the pipes.
  void kill();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::process
