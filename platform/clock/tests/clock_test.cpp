#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The broken-down time is the local one: mktime, which reads it as local time, gives the instant
// back, from many threads at once (each with its own result, none overwriting another's).
TEST(Clock, LocalTimeGivesTheInstantBackOnEveryThread) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([k, &wrong] {
      for (std::time_t t = 86400 * (1 + k); t < 86400 * 4000; t += 86400 * 37 + 3607) {
        std::tm tm = qor::clock::localTime(t);
        if (std::mktime(&tm) != t) ++wrong[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  const std::tm now = qor::clock::localNow();
  EXPECT_GE(now.tm_year + 1900, 2024);
}

}  // namespace
