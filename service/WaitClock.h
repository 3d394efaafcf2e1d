// The one clock rule of the routes that repeat attempts for up to "waitTime" seconds (card read,
// M1 reset, fingerprint capture): the time is up once the whole-second count has advanced by
// waitTime since the request arrived, each instant counted with its fraction dropped. So with
// waitTime n the last attempt starts between n - 1 and n seconds after arrival, and with 0 there
// is exactly one attempt. A steady clock, so a change of the system time cannot end or prolong a
// wait.
#pragma once

#include <chrono>
#include <cstdint>

namespace qor {

class WaitClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Made on arrival, before the reader lock is taken: waiting for the lock counts against waitTime.
  explicit WaitClock(Clock::time_point arrival = Clock::now()) : arrival_(arrival) {}

  bool isUp(std::chrono::seconds waitTime, Clock::time_point now = Clock::now()) const {
    return wholeSeconds(now) - wholeSeconds(arrival_) >= waitTime.count();
  }

 private:
  static std::int64_t wholeSeconds(Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  Clock::time_point arrival_;
};

}  // namespace qor
