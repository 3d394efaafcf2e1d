// State shared by the backends: ready / stopped flags with waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qor::usb::detail {

class RunState {
 public:
  // false when stop() came first.
  bool begin() {
    std::lock_guard lock(m_);
    running_ = true;
    return !stopped_;
  }
  void ready() {
    std::lock_guard lock(m_);
    ready_ = true;
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(m_);
    ready_ = false;
    running_ = false;
    finished_ = true;
    cv_.notify_all();
  }
  // Marks the stop; true when the loop is up and must be woken.
  bool stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
    return ready_;
  }
  bool isReady() const {
    std::lock_guard lock(m_);
    return ready_ && !stopped_;
  }
  bool stopped() const {
    std::lock_guard lock(m_);
    return stopped_;
  }
  bool waitReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return ready_ || stopped_ || finished_; });
    return ready_ && !stopped_;
  }
  void waitFinished() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !running_; });
  }
  // Held by callers that must not race the loop's teardown.
  std::mutex& mutex() { return m_; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool running_ = false, ready_ = false, stopped_ = false, finished_ = false;
};

}  // namespace qor::usb::detail
