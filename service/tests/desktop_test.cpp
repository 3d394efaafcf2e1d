// The log window on the desktop backend (run by desktop_test.sh under Xvfb): lines from many
// tasks reach the text view in their order, the GUI thread never waits on the queue, and the
// text keeps only the newest lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/gui/gui.h"
#include "service/logview.h"

namespace {

using qor::gui::Application;
using qor::gui::LogWindow;

// Each test needs a desktop session; the helpers run the GUI message loop on the test thread and
// split the window text into lines.
class Desktop : public testing::Test {
 protected:
  void SetUp() override {
    // When startDesktop() fails the test is reported as skipped rather than failed, so the suite
    // still passes on a machine without a display.
    if (!qor::gui::startDesktop()) GTEST_SKIP() << "no display";
  }

  // Runs the message loop until done() holds on the GUI thread (checked every 20 ms).
  template <typename F>
  static bool runUntil(F done, int seconds = 60) {
    // ok is set only by a check that saw done() hold; stop is shared by the watcher and the posted
    // checks so the watcher stops posting once the loop is asked to quit.
    std::atomic<bool> ok{false};
    std::atomic<bool> stop{false};
    // The watcher posts one check every 20 ms, seconds * 50 checks in all, so the default 60 gives
    // 3000 checks over about a minute before it quits the loop itself with ok still false.
    std::thread watch([&] {
      for (int i = 0; i < seconds * 50 && !stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Application::instance().post([&] {
          if (!stop && done()) {
            ok = true;
            stop = true;
            Application::instance().quit(0);
          }
        });
      }
      if (!stop) {
        stop = true;
        Application::instance().quit(0);
      }
    });
    // run() blocks this thread, the GUI thread, until one of the quit(0) calls, so done() always
    // runs here.
    Application::instance().run();
    // Joined before returning so the watcher never outlives ok and stop, which it captures by
    // reference.
    watch.join();
    return ok;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops each newline, so a trailing newline adds no empty element and empty text gives
    // an empty vector.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Desktop, LinesFromEightTasksReachTheViewInTheirOrder) {
  constexpr int kThreads = 8, kLines = 250;
  LogWindow window("order");
  // The view hands drained text to appendText and drains on the GUI thread; the test thread, which
  // runs the loop, is marked as the queue's owner.
  qor::LogView view([&](std::string_view t) { window.appendText(t); }, qor::LogView::Drain::GuiThread);
  view.logChan.setOwner(std::this_thread::get_id());
  // Every qor::log line from any thread now goes through view.Write; the sink is cleared again
  // before view goes out of scope.
  qor::log::setSink([&](const std::string& line) { view.Write(line); });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Eight writers of 250 lines each give 2000 lines, each tagged with its writer and index.
      for (int i = 0; i < kLines; ++i) qor::log::printf("w%d %d", t, i);
    });
  }
  const bool all = runUntil([&] { return lines(window.text()).size() == kThreads * kLines; });
  for (auto& w : writers) w.join();
  qor::log::setSink({});
  ASSERT_TRUE(all) << lines(window.text()).size();
  EXPECT_LE(view.logChan.maxDepth(), qor::log::LineQueue::kCapacity);

  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines(window.text())) {
    int t = -1, i = -1;
    // Skips the first 20 characters the log puts ahead of each message, then reads the writer and
    // index back.
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "w%d %d", &t, &i), 2) << line;
    // Only the order within each writer is checked; lines of different writers may interleave.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  view.close();
}

TEST_F(Desktop, TheGuiThreadLoggingIntoAFullQueueDoesNotWait) {
  LogWindow window("flood");
  qor::LogView view([&](std::string_view t) { window.appendText(t); }, qor::LogView::Drain::GuiThread);
  view.logChan.setOwner(std::this_thread::get_id());
  // The loop is not running, so nothing empties the queue but this thread itself.
  for (int i = 0; i < 5000; ++i) view.Write("gui " + std::to_string(i));
  // The depth reached exactly the capacity, yet all 5000 writes returned on this thread with the
  // loop not running, and every line still arrives below in order.
  EXPECT_EQ(view.logChan.maxDepth(), qor::log::LineQueue::kCapacity);
  ASSERT_TRUE(runUntil([&] { return view.logChan.size() == 0; }));
  const auto got = lines(window.text());
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], "gui " + std::to_string(i));
  view.close();
}

TEST_F(Desktop, TheTextKeepsTheNewestLines) {
  LogWindow window("cap");
  const std::size_t total = LogWindow::kLineLimit + 25;
  // Each append ends in "\n\r\n", yet the checks expect one line per append in text().
  for (std::size_t i = 0; i < total; ++i) window.appendText("line " + std::to_string(i) + "\n\r\n");
  const auto got = lines(window.text());
  ASSERT_EQ(got.size(), LogWindow::kLineLimit);
  EXPECT_EQ(got.front(), "line 25");
  EXPECT_EQ(got.back(), "line " + std::to_string(total - 1));
}

TEST_F(Desktop, TheCloseBoxHidesWhileClosingIsOff) {
  // Resets shared window style so another test's close setting does not carry over; it is reset
  // again at the end.
  qor::gui::resetWindowStyle();
  qor::gui::SetEnableClose(false);
  LogWindow window("close");
  window.appendText("kept\r\n");
  // With closing off the request only hides the window: it is not closed, its text is kept and
  // "\r\n" reads back as "\n".
  window.requestClose();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.closed());
  window.setVisible(true);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.text(), "kept\n");
  qor::gui::SetEnableClose(true);
  // Once closing is on again the same request closes the window.
  window.requestClose();
  EXPECT_TRUE(window.closed());
  qor::gui::resetWindowStyle();
}

}  // namespace
