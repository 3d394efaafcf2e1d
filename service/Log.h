// The process-wide line logger: every line carries the local date and time
// ("2024/03/05 09:07:02 message") and goes to one sink (the log window's queue, or standard
// output when headless).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qor::log {

// Receives each finished line, ending in "\n".
using Sink = std::function<void(const std::string& line)>;
using Clock = std::function<std::tm()>;

void setSink(Sink sink);     // empty: standard output
void setClock(Clock clock);  // empty: the local time

// "2006/01/02 15:04:05 " prefix, the message, and a line feed unless it ends with one.
std::string formatLine(const std::tm& when, std::string_view message);

void line(std::string_view message);
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The log window's queue of lines: a writer waits while 1,024 lines are queued, except the
// owner thread (the GUI thread, the only one that empties it in a windowed build), which never
// waits and may briefly queue more.
class LineQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;

  void setOwner(std::thread::id owner);
  void push(std::string text);
  // Queues the text only when there is room (it is left as it was otherwise); never waits.
  bool tryPush(std::string& text);
  bool tryPop(std::string& out);
  std::size_t size() const;
  // Waits for a line; false once closed and empty.
  bool pop(std::string& out);
  void close();
  void reopen();
  std::size_t maxDepth() const;  // the most lines queued at once, for tests

 private:
  mutable std::mutex m_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::string> lines_;
  std::thread::id owner_;
  bool closed_ = false;
  std::size_t maxDepth_ = 0;
};

}  // namespace qor::log
