// Waiting in tests for what another thread or process brings about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qor::testsupport {

// Polls the condition every 5 ms until it holds or the limit has passed; the last look decides.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// A gate that threads wait at until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs at the end of its scope, an assertion's early return too: threads still at a gate get out
// before the gate goes.
struct AtExit {
  std::function<void()> run;
  ~AtExit() { run(); }
};

}  // namespace qor::testsupport
