/*
 * Drives qor::usb::Watcher through posted reports only: run() goes on its own thread, waitReady
 * comes before any post, and stop() and a join come at the end. The tests check the order and
 * thread of delivered reports and that bad methods and posts after stop are refused. They also
 * check that stop before run makes run return at once, that a watcher can run again once an
 * earlier one is gone, and that destroying a running watcher ends its loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cmake/tests/Eventually.h"
#include "platform/usb/usb.h"

namespace {

using namespace std::chrono_literals;
using qor::usb::Watcher;

// The loop thread writes here and the test thread reads, so both vectors are guarded by m.
struct Seen {
  std::mutex m;
  std::vector<int> methods;
  std::vector<std::thread::id> threads;
  void add(int method) {
    std::lock_guard lock(m);
    methods.push_back(method);
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return methods.size();
  }
};

bool waitFor(Seen& seen, std::size_t n) {
  return qor::testsupport::eventually([&] { return seen.size() >= n; }, 2s);
}

TEST(UsbWatcher, PostedReportsArriveInOrderOnTheLoopThread) {
  Watcher w;
  Seen seen;
  std::thread::id loopThread;
  bool ok = false;
  std::string error;
  std::thread t([&] {
    loopThread = std::this_thread::get_id();
    ok = w.run([&](int method, std::intptr_t) { seen.add(method); }, &error);
  });
  // Stops and joins before FAIL returns, since destroying a joinable std::thread at scope end
  // would terminate the process.
  if (!w.waitReady(5s)) {
    w.stop();
    t.join();
    FAIL() << "the watcher did not start: " << error;
  }
  EXPECT_TRUE(w.post(qor::usb::kArrival));
  EXPECT_TRUE(w.post(qor::usb::kRemoval));
  // Methods 2 and -1 are refused, so only three reports arrive: 0, 1, 0.
  EXPECT_FALSE(w.post(2));
  EXPECT_FALSE(w.post(-1));
  EXPECT_TRUE(w.post(qor::usb::kArrival));
  ASSERT_TRUE(waitFor(seen, 3));
  w.stop();
  t.join();
  EXPECT_TRUE(ok) << error;
  std::lock_guard lock(seen.m);
  EXPECT_EQ(seen.methods, (std::vector<int>{0, 1, 0}));
  for (auto id : seen.threads) EXPECT_EQ(id, loopThread);
  EXPECT_FALSE(w.post(qor::usb::kArrival)) << "no loop after stop";
}

TEST(UsbWatcher, StopBeforeRunReturnsAtOnce) {
  Watcher w;
  w.stop();
  std::string error;
  EXPECT_TRUE(w.run([](int, std::intptr_t) {}, &error));
  EXPECT_FALSE(w.waitReady(10ms));
  EXPECT_FALSE(w.post(qor::usb::kArrival));
}

TEST(UsbWatcher, RunsAgainAfterAStoppedWatcherIsGone) {
  // One window class per process: the second watcher can register only once the first cleaned up.
  for (int round = 0; round < 2; ++round) {
    Seen seen;
    auto w = std::make_unique<Watcher>();
    std::thread t([&] { w->run([&](int method, std::intptr_t) { seen.add(method); }, nullptr); });
    ASSERT_TRUE(w->waitReady(5s)) << "round " << round;
    EXPECT_TRUE(w->post(qor::usb::kArrival));
    EXPECT_TRUE(waitFor(seen, 1));
    w->stop();
    t.join();
  }
}

TEST(UsbWatcher, DestructorStopsARunningLoop) {
  auto w = std::make_unique<Watcher>();
  Watcher* raw = w.get();
  std::atomic<bool> returned{false};
  std::thread t([raw, &returned] {
    raw->run([](int, std::intptr_t) {}, nullptr);
    returned = true;
  });
  ASSERT_TRUE(w->waitReady(5s));
  // The thread holds only the raw pointer; the destructor stops the loop and waits for run() to
  // return before the Impl is destroyed.
  w.reset();  // must end the loop rather than hang
  t.join();
  EXPECT_TRUE(returned);
}

}  // namespace
