// Waiting in tests for what another thread or process brings about.
#pragma once

#include <chrono>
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

}  // namespace qor::testsupport
