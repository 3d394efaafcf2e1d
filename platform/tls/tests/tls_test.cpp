/*
 * Runs the per-thread value and clean-up checks against qor::tls. Eight threads with a value of 1
 * give a count of 8, a thread that clears its value adds nothing, and a slot freed while a thread
 * still holds a value runs no clean-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/tls/tls.h"

namespace {

std::atomic<int> g_cleaned{0};
void Count(void* value) { g_cleaned += *static_cast<int*>(value); }

TEST(Tls, ValuesArePerThreadAndCleanedUpAtThreadEnd) {
  qor::tls::Slot slot;
  ASSERT_TRUE(qor::tls::alloc(slot, Count));
  int mine = 100;
  ASSERT_TRUE(qor::tls::set(slot, &mine));
  g_cleaned = 0;
  std::vector<int> values(8, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_EQ(qor::tls::get(slot), nullptr);
      EXPECT_TRUE(qor::tls::set(slot, &values[i]));
      EXPECT_EQ(qor::tls::get(slot), &values[i]);
    });
  }
  for (auto& t : threads) t.join();
  // Eight ending threads with a value of 1 each give 8; the main thread's 100 is not counted while
  // that thread lives.
  EXPECT_EQ(g_cleaned.load(), 8);
  EXPECT_EQ(qor::tls::get(slot), &mine);

  // a thread that clears its value is not cleaned up
  std::thread([&] {
    qor::tls::set(slot, &values[0]);
    qor::tls::set(slot, nullptr);
  }).join();
  EXPECT_EQ(g_cleaned.load(), 8);
  qor::tls::set(slot, nullptr);
  qor::tls::free(slot);
}

TEST(Tls, FreedSlotRunsNoCleanup) {
  qor::tls::Slot slot;
  ASSERT_TRUE(qor::tls::alloc(slot, Count));
  g_cleaned = 0;
  int v = 5;
  std::atomic<bool> set{false}, freed{false};
  // The thread ends only after free, so its value of 5 would show in the count if a clean-up still
  // ran.
  std::thread t([&] {
    qor::tls::set(slot, &v);
    set = true;
    while (!freed) std::this_thread::yield();
  });
  while (!set) std::this_thread::yield();
  qor::tls::free(slot);
  freed = true;
  t.join();
  EXPECT_EQ(g_cleaned.load(), 0);
}

}  // namespace
