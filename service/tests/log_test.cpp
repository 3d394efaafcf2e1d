/*
 * Checks the logging path end to end. formatLine puts a "YYYY/MM/DD HH:MM:SS " stamp before the
 * text, and printf sends the result to whatever sink and clock are set. LineQueue is bounded: a
 * writer on another thread waits when it is full, while its owner thread never waits. LogView
 * drains that queue through a callback and must survive being set up and closed while other
 * threads keep logging.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "service/Log.h"

namespace {

TEST(Log, LineFormat) {
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give 2024/03.
  when.tm_year = 124;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 9;
  when.tm_min = 7;
  when.tm_sec = 2;
  EXPECT_EQ(qor::log::formatLine(when, "hello"), "2024/03/05 09:07:02 hello\n");
  // Text that already ends in a newline gets no second one.
  EXPECT_EQ(qor::log::formatLine(when, "端口:3 \n"), "2024/03/05 09:07:02 端口:3 \n");
  EXPECT_EQ(qor::log::formatLine(when, ""), "2024/03/05 09:07:02 \n");
}

TEST(Log, PrintfGoesToTheSink) {
  std::string got;
  // A fixed clock makes the stamp predictable: year 100, month 0, day 1 give 2000/01/01.
  qor::log::setClock([] {
    std::tm t{};
    t.tm_year = 100;
    t.tm_mday = 1;
    return t;
  });
  qor::log::setSink([&](const std::string& s) { got += s; });
  qor::log::printf("Load %s Failure", "sdtapi.dll");
  // Sink and clock go back to their defaults before the check, so later tests do not write into
  // got.
  qor::log::setSink({});
  qor::log::setClock({});
  EXPECT_EQ(got, "2000/01/01 00:00:00 Load sdtapi.dll Failure\n");
}

}  // namespace

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "cmake/tests/Eventually.h"
#include "service/logview.h"

namespace {

// Lines from many tasks all arrive, each task's in its order, while writers wait on a full queue.
TEST(LogQueue, ManyWritersLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 8, kLines = 250;
  std::mutex m;
  std::vector<std::string> got;
  std::atomic<bool> drainMayRun{false};
  // The drain waits until drainMayRun, so no line leaves the queue and the writers must fill it.
  qor::LogView view([&](std::string_view text) {
    while (!drainMayRun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(m);
    got.emplace_back(text);
  });
  qor::log::setSink([&](const std::string& line) { view.Write(line); });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) qor::log::printf("w%d %d", t, i);
    });
  }
  // The drain holds the first line; the queue fills up and the writers wait.
  qor::testsupport::eventually([&] { return view.logChan.maxDepth() >= qor::log::LineQueue::kCapacity; },
                               std::chrono::seconds(10));
  // Depth stops at the capacity exactly, so writers on other threads waited rather than
  // overfilling the queue.
  EXPECT_EQ(view.logChan.maxDepth(), qor::log::LineQueue::kCapacity);
  drainMayRun = true;
  for (auto& w : writers) w.join();
  // Closing only after the writers are joined lets every queued line drain before the count is
  // checked.
  view.close();
  qor::log::setSink({});

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_LE(view.logChan.maxDepth(), qor::log::LineQueue::kCapacity);
  std::vector<int> next(kThreads, 0);
  for (const auto& line : got) {
    ASSERT_TRUE(line.ends_with("\n\r\n")) << line;
    int t = -1, i = -1;
    // Offset 20 skips the 19-character stamp and its space.
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "w%d %d", &t, &i), 2) << line;
    // Each thread's numbers must arrive as 0, 1, 2, and so on, which rules out loss, duplicates
    // and reordering.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST(LogQueue, TheOwnerThreadNeverWaits) {
  qor::log::LineQueue q;
  q.setOwner(std::this_thread::get_id());
  for (std::size_t i = 0; i < qor::log::LineQueue::kCapacity + 5; ++i) q.push("x");  // would block otherwise
  EXPECT_EQ(q.maxDepth(), qor::log::LineQueue::kCapacity + 5);

  std::atomic<bool> pushed{false};
  std::thread other([&] {
    q.push("other");
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed);  // a writer on another thread waits while the queue is full
  std::string s;
  // Six pops take the depth from kCapacity+5 down to kCapacity-1, which frees the slot the other
  // thread is waiting for.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.tryPop(s));
  other.join();
  EXPECT_TRUE(pushed);
}

}  // namespace

#include <fcntl.h>
#include <unistd.h>

namespace {

// The log window goes away at exit while other tasks may still be logging.
TEST(LogView, ClosingWhileOtherTasksLogIsSafe) {
  // Output already buffered is flushed to the real stdout before fd 1 is pointed at /dev/null.
  std::fflush(stdout);
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(saved, 0);
  ASSERT_GE(devnull, 0);
  dup2(devnull, 1);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        qor::log::line("busy");
        qor::consoleLine("start line\n");
      }
    });
  }
  // Setup and close run 100 times while four threads log without pause.
  for (int i = 0; i < 100; ++i) {
    qor::setupLogView();
    qor::closeLogView();
  }
  stop = true;
  for (auto& w : writers) w.join();

  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);
}

}  // namespace

namespace {

// The log window has a caption and a system menu only, and its close box hides it.
TEST(LogView, TheWindowIsFixedAndClosingHides) {
  qor::gui::resetWindowStyle();
  qor::setupLogView();
  ASSERT_NE(qor::logWindow(), nullptr);
  EXPECT_EQ(qor::logWindow()->style(), 0x00C80000u);
  EXPECT_EQ(qor::logWindow()->title(), "QoravintWEBAPI服务 版本v3.2.2");
  EXPECT_FALSE(qor::gui::enableClose());
  // The close request only hides the window; it stays open until closeLogView.
  qor::logWindow()->requestClose();
  EXPECT_FALSE(qor::logWindow()->isVisible());
  EXPECT_FALSE(qor::logWindow()->closed());
  qor::closeLogView();
  qor::gui::resetWindowStyle();
}

}  // namespace
