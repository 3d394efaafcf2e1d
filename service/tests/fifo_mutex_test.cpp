// The reader lock's line: turns in the order asked for, and a waiter that gives up (its deadline,
// its peer gone) leaves at once without holding up the others. No clock: each waiter's give-up is
// triggered by hand, and a waiter is known to be in line by the count of places.
#include "service/FifoMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "service/ReaderWebapi.h"

namespace {

using qor::FifoMutex;

// Waiters that queue one after the other behind a held lock and note the order of their turns.
class Line {
 public:
  explicit Line(FifoMutex& m) : m_(m) {}
  ~Line() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Queues a waiter; returns once it is in line.
  void add(int id, const std::shared_ptr<FifoMutex::Place>& place) {
    const std::size_t before = m_.waiting();
    threads_.emplace_back([this, id, place] {
      if (!m_.lock(*place)) {
        std::lock_guard lk(noted_);
        gaveUp_.push_back(id);
        return;
      }
      {
        std::lock_guard lk(noted_);
        turns_.push_back(id);
      }
      m_.unlock();
    });
    while (m_.waiting() == before) std::this_thread::yield();
  }
  void join(std::size_t i) {
    if (threads_.at(i).joinable()) threads_.at(i).join();
  }
  std::vector<int> turns() {
    std::lock_guard lk(noted_);
    return turns_;
  }
  std::vector<int> gaveUp() {
    std::lock_guard lk(noted_);
    return gaveUp_;
  }

 private:
  FifoMutex& m_;
  std::vector<std::thread> threads_;
  std::mutex noted_;
  std::vector<int> turns_, gaveUp_;
};

struct GiveUpCase {
  const char* name;
  int givesUp;  // the waiter (0, 1 or 2) whose deadline passes while the lock is held; -1 none
  std::vector<int> turns;
};

class ThreeWaiters : public testing::TestWithParam<GiveUpCase> {};

TEST_P(ThreeWaiters, TakeTheirTurnsInOrderAndOneThatGivesUpLeavesAtOnce) {
  const GiveUpCase& t = GetParam();
  FifoMutex m;
  m.lock();
  std::vector<std::shared_ptr<FifoMutex::Place>> places;
  {
    Line line(m);
    for (int id = 0; id < 3; ++id) {
      places.push_back(m.place());
      line.add(id, places.back());
    }
    if (t.givesUp >= 0) {
      places[static_cast<std::size_t>(t.givesUp)]->giveUp();
      // Its wait ends while the lock is still held, and the line is one shorter.
      line.join(static_cast<std::size_t>(t.givesUp));
      EXPECT_EQ(line.gaveUp(), std::vector<int>{t.givesUp});
      EXPECT_EQ(m.waiting(), 2u);
      EXPECT_TRUE(line.turns().empty());
    }
    m.unlock();
    for (std::size_t i = 0; i < 3; ++i) {
      if (static_cast<int>(i) != t.givesUp) line.join(i);
    }
    EXPECT_EQ(line.turns(), t.turns);
    // Given up after the turn came: nothing changes.
    for (auto& p : places) p->giveUp();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreeWaiters,
                         testing::Values(GiveUpCase{"none", -1, {0, 1, 2}}, GiveUpCase{"first", 0, {1, 2}},
                                         GiveUpCase{"middle", 1, {0, 2}}, GiveUpCase{"last", 2, {0, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FifoMutex, APlaceThatGaveUpBeforeAskingNeverWaits) {
  FifoMutex m;
  m.lock();
  const auto place = m.place();
  place->giveUp();
  EXPECT_FALSE(m.lock(*place));
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(FifoMutex, ARequestWhosePeerWentLeavesTheLineOfTheReaderLock) {
  std::unique_lock held(qor::readerMutex);
  auto responder = std::make_shared<qor::http::Responder>();
  std::atomic<bool> owned{true};
  std::thread request([&] {
    qor::http::Context c("GET", "/api/ReadMsg", "", {}, responder);
    owned = static_cast<bool>(qor::lockReader(c));
  });
  while (qor::readerMutex.waiting() == 0) std::this_thread::yield();
  responder->cancel();
  request.join();  // while the lock is still held
  EXPECT_FALSE(owned);
  EXPECT_EQ(qor::readerMutex.waiting(), 0u);

  // Gone before it asked: it does not queue at all.
  held.unlock();
  std::unique_lock again(qor::readerMutex);
  auto gone = std::make_shared<qor::http::Responder>();
  gone->cancel();
  qor::http::Context c("GET", "/api/ReadMsg", "", {}, gone);
  EXPECT_FALSE(qor::lockReader(c));
}

}  // namespace
