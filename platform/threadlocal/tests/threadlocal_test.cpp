/*
 * Checks the qor::threadlocal slots: a new thread starts with a null value and sees only its own
 * value, and the clean-up runs once for each thread that ends holding a non-null value. A thread
 * that cleared its value gets no clean-up, and neither does a thread whose slot was freed while it
 * still held a value. The last test allocates twelve slots from racing threads, each with its own
 * clean-up, and checks that every slot still runs its own.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <utility>
#include <thread>
#include <vector>

#include "platform/threadlocal/threadlocal.h"

namespace {

std::atomic<int> g_cleaned{0};
// Adds the pointed-to int, so when every value is 1 the total counts the clean-ups that ran;
// g_cleaned is shared by the tests, which reset it before counting.
void Count(void* value) { g_cleaned += *static_cast<int*>(value); }

TEST(Tls, ValuesArePerThreadAndCleanedUpAtThreadEnd) {
  qor::threadlocal::Slot slot;
  ASSERT_TRUE(qor::threadlocal::alloc(slot, Count));
  int mine = 100;
  ASSERT_TRUE(qor::threadlocal::set(slot, &mine));
  g_cleaned = 0;
  std::vector<int> values(8, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The main thread's &mine does not show here, because a new thread's value starts null.
      EXPECT_EQ(qor::threadlocal::get(slot), nullptr);
      EXPECT_TRUE(qor::threadlocal::set(slot, &values[i]));
      EXPECT_EQ(qor::threadlocal::get(slot), &values[i]);
    });
  }
  for (auto& t : threads) t.join();
  // Eight ending threads with a value of 1 each give 8; the main thread's 100 is not added because
  // that thread is still alive.
  EXPECT_EQ(g_cleaned.load(), 8);
  EXPECT_EQ(qor::threadlocal::get(slot), &mine);

  // a thread that clears its value is not cleaned up
  std::thread([&] {
    qor::threadlocal::set(slot, &values[0]);
    qor::threadlocal::set(slot, nullptr);
  }).join();
  EXPECT_EQ(g_cleaned.load(), 8);
  // The main thread clears its own value before the slot is freed.
  qor::threadlocal::set(slot, nullptr);
  qor::threadlocal::free(slot);
}

TEST(Tls, FreedSlotRunsNoCleanup) {
  qor::threadlocal::Slot slot;
  ASSERT_TRUE(qor::threadlocal::alloc(slot, Count));
  g_cleaned = 0;
  int v = 5;
  std::atomic<bool> set{false}, freed{false};
  // The thread sets its value and then waits on freed, so it ends only after the slot is freed;
  // with v = 5, any clean-up would lift the count from 0 to 5.
  std::thread t([&] {
    qor::threadlocal::set(slot, &v);
    set = true;
    while (!freed) std::this_thread::yield();
  });
  while (!set) std::this_thread::yield();
  qor::threadlocal::free(slot);
  freed = true;
  t.join();
  EXPECT_EQ(g_cleaned.load(), 0);
}

// Each slot's clean-up records which slot a value was cleaned by.
constexpr int kSlots = 12;
std::array<std::atomic<int>, kSlots> g_cleanedBy{};
template <int N>
void MarkCleaned(void* value) {
  // Adds 1 when the value equals N, the slot's own number, and 100 otherwise, so a clean-up bound
  // to the wrong slot shows as a count other than 1.
  g_cleanedBy[N] += (*static_cast<int*>(value) == N) ? 1 : 100;
}
template <std::size_t... N>
constexpr std::array<qor::threadlocal::Cleanup, kSlots> CleanupTable(std::index_sequence<N...>) {
  return {&MarkCleaned<N>...};
}

TEST(Tls, SlotsAllocatedAtOnceKeepTheirOwnCleanup) {
  constexpr auto cleanups = CleanupTable(std::make_index_sequence<kSlots>{});
  for (int round = 0; round < 20; ++round) {
    std::array<qor::threadlocal::Slot, kSlots> slots{};
    std::array<bool, kSlots> ok{};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSlots; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        ok[i] = qor::threadlocal::alloc(slots[i], cleanups[i]);
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (auto& c : g_cleanedBy) c = 0;
    std::array<int, kSlots> values{};
    for (int i = 0; i < kSlots; ++i) {
      ASSERT_TRUE(ok[i]) << i;
      values[i] = i;
      // Each value is set on a thread that ends at once, so slot i's clean-up runs by the join
      // with values[i] == i.
      std::thread([&, i] { qor::threadlocal::set(slots[i], &values[i]); }).join();
    }
    for (int i = 0; i < kSlots; ++i) {
      // Exactly 1 means slot i's own clean-up ran once on its own value; a clean-up run for the
      // wrong slot would add 100 or leave a 0.
      EXPECT_EQ(g_cleanedBy[i].load(), 1) << "round " << round << " slot " << i;
      qor::threadlocal::free(slots[i]);
    }
  }
}

}  // namespace
