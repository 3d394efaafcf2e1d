// The process's handler pool with its real sizes: an owner's sequences keep their order and never
// overlap beside routes and other owners; an owner waits for its own tasks alone; the routes'
// bounded queue refuses at its size while ordered tasks still run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "cmake/tests/Eventually.h"
#include "platform/http/handler_pool.h"

namespace qor::http {
namespace {

using namespace std::chrono_literals;
using qor::testsupport::AtExit;
using qor::testsupport::eventually;
using qor::testsupport::Gate;

auto never() {
  return [] { return false; };
}

// Whether `f` returns within the limit; when it does not, it is left to end on its own.
bool returnsWithin(std::future<void>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(HandlerPool, AnOwnersSequencesKeepTheirOrderAndNeverOverlapBesideRoutesAndOtherOwners) {
  auto& pool = HandlerPool::instance();
  constexpr int kOwners = 2, kSequences = 6, kTasks = 300;
  struct Track {
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    std::vector<int> order;  // written by the sequence's tasks alone
  };
  std::vector<std::unique_ptr<HandlerPool::Owner>> owners;
  std::vector<std::shared_ptr<HandlerPool::Sequence>> sequences;
  std::vector<Track> tracks(kOwners * kSequences);
  for (int o = 0; o < kOwners; ++o) {
    owners.push_back(std::make_unique<HandlerPool::Owner>());
    for (int s = 0; s < kSequences; ++s) sequences.push_back(owners.back()->sequence());
  }
  std::atomic<int> routes{0};
  std::jthread busy([&] {  // routes that take a while, beside
    for (int i = 0; i < 200; ++i) {
      while (!pool.submit(
          [&] {
            std::this_thread::sleep_for(1ms);
            ++routes;
          },
          never())) {
        std::this_thread::yield();
      }
    }
  });
  // Each sequence is posted to from a thread of its own, the task's index in the order given.
  std::vector<std::jthread> posters;
  for (std::size_t q = 0; q < sequences.size(); ++q) {
    posters.emplace_back([&, q] {
      for (int i = 0; i < kTasks; ++i) {
        sequences[q]->post([&t = tracks[q], i] {
          if (t.inside.exchange(true)) ++t.overlaps;
          t.order.push_back(i);
          if (i % 50 == 0) std::this_thread::sleep_for(1ms);
          t.inside = false;
        });
      }
    });
  }
  posters.clear();  // joined
  for (auto& o : owners) o->wait();
  for (std::size_t q = 0; q < tracks.size(); ++q) {
    EXPECT_EQ(tracks[q].overlaps, 0) << q;
    ASSERT_EQ(tracks[q].order.size(), static_cast<std::size_t>(kTasks)) << q;
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(tracks[q].order[i], i) << q;
  }
  busy.join();
  EXPECT_TRUE(eventually([&] { return routes == 200; }));
}

TEST(HandlerPool, AnOwnerWaitsForItsOwnTasksAloneAndStopEndsItsTimers) {
  Gate gate;
  HandlerPool::Owner blocked, other;
  const AtExit release{[&] { gate.open(); }};
  std::atomic<bool> blockedRan{false};
  blocked.sequence()->post([&] {
    gate.pass();
    blockedRan = true;
  });
  std::atomic<int> ran{0}, late{0};
  auto seq = other.sequence();
  for (int i = 0; i < 10; ++i) seq->post([&] { ++ran; });
  seq->postAfter(1h, [&] { ++late; });  // not due: not waited for
  seq->postAfter(50ms, [&] { ++ran; });

  auto otherWaits = std::async(std::launch::async, [&] { other.wait(); });
  EXPECT_TRUE(returnsWithin(otherWaits, 10s));
  EXPECT_GE(ran, 10);
  auto blockedWaits = std::async(std::launch::async, [&] { blocked.wait(); });
  EXPECT_FALSE(returnsWithin(blockedWaits, 200ms));
  gate.open();
  EXPECT_TRUE(returnsWithin(blockedWaits, 10s));
  EXPECT_TRUE(blockedRan);

  EXPECT_TRUE(eventually([&] { return ran == 11; }));  // the delayed task, once due
  other.stop();
  seq->post([&] { ++late; });  // after the stop: never run
  seq->postAfter(0ms, [&] { ++late; });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(late, 0);
}

// Routes blocked on every route thread, the queue filled: the next route is refused, while the
// ordered tasks behind a blocked sequence took no place and another owner's tasks still run.
TEST(HandlerPool, AtAFullQueueRoutesAreRefusedWhileOrderedTasksStillRun) {
  auto& pool = HandlerPool::instance();
  Gate routesGate, sequenceGate;
  HandlerPool::Owner stuck, live;
  auto stuckSeq = stuck.sequence();
  stuckSeq->post([&] { sequenceGate.pass(); });
  std::atomic<int> stuckRan{0};
  for (int i = 0; i < 1000; ++i) stuckSeq->post([&] { ++stuckRan; });

  std::atomic<int> running{0}, done{0}, submitted{0};
  const AtExit release{[&] {
    routesGate.open();
    sequenceGate.open();
    stuck.wait();
    eventually([&] { return done == submitted; });
  }};
  auto route = [&] {
    ++running;
    routesGate.pass();
    ++done;
  };
  auto submit = [&] {
    const bool queued = pool.submit(route, never());
    submitted += queued;
    return queued;
  };
  for (int i = 0; i < kHandlerThreads; ++i) ASSERT_TRUE(submit());
  ASSERT_TRUE(eventually([&] { return running == kHandlerThreads; }));
  for (std::size_t i = 0; i < kHandlerQueue; ++i) ASSERT_TRUE(submit()) << i;
  EXPECT_FALSE(submit());
  EXPECT_EQ(running, kHandlerThreads);  // no more routes at once than the route threads

  std::atomic<int> liveRan{0};
  auto liveSeq = live.sequence();
  for (int i = 0; i < 100; ++i) liveSeq->post([&] { ++liveRan; });
  auto liveWaits = std::async(std::launch::async, [&] { live.wait(); });
  EXPECT_TRUE(returnsWithin(liveWaits, 10s));
  EXPECT_EQ(liveRan, 100);

  routesGate.open();
  sequenceGate.open();
  stuck.wait();
  EXPECT_EQ(stuckRan, 1000);
  EXPECT_TRUE(eventually([&] { return done == kHandlerThreads + static_cast<int>(kHandlerQueue); }));
}

}  // namespace
}  // namespace qor::http
