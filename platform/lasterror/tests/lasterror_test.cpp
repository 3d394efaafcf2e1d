/*
 * Checks the texts a service matches on, the numbered fallback for a code with no system text, and
 * that each tried code yields non-empty text without a trailing line feed. It also checks that get
 * and set act on the calling thread only.
 */
#include "platform/lasterror/lasterror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(LastError, TextsThatTheServiceMatchesOn) {
  EXPECT_EQ(qor::lasterror::text(0), "The operation completed successfully.");
  EXPECT_NE(qor::lasterror::text(997).find("Overlapped I/O operation is in progress"), std::string::npos);
}

// 0xE0001234 is 3758096384 + 4660 = 3758101044, the decimal the fallback prints.
TEST(LastError, CodeWithoutSystemText) { EXPECT_EQ(qor::lasterror::text(0xE0001234u), "winapi error #3758101044"); }

TEST(LastError, EveryCodeHasSomeText) {
  for (std::uint32_t code : {2u, 5u, 87u, 123456u, 0xFFFFFFFFu}) {
    const std::string t = qor::lasterror::text(code);
    EXPECT_FALSE(t.empty()) << code;
    EXPECT_NE(t.back(), '\n') << code;
  }
}

// Each thread reads only after the other has set its own code, so a shared value would show 997 in
// the worker or 5 in the main thread.
TEST(LastError, IsPerThread) {
  // Plain atomics between the two threads: thread start-up and locks may touch the value.
  std::atomic<int> step{0};
  std::uint32_t other = 1;
  std::thread t([&] {
    qor::lasterror::set(5);
    step = 1;
    while (step.load() != 2) {
    }
    other = qor::lasterror::get();
    step = 3;
  });
  while (step.load() != 1) {
  }
  qor::lasterror::set(997);
  step = 2;
  while (step.load() != 3) {
  }
  const std::uint32_t mine = qor::lasterror::get();
  t.join();
  EXPECT_EQ(other, 5u);
  EXPECT_EQ(mine, 997u);
}

}  // namespace
