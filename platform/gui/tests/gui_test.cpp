#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/gui/gui.h"

namespace {

// Programs opened from the tray can be ended as usual: they inherit no blocked signals.
TEST(Launch, StartedProgramsCanBeEndedBySignals) {
  qor::gui::quitOnTerminationSignals();
  // The shell sends itself SIGTERM; it gets to "exit 3" only when the signal cannot reach it.
  EXPECT_EQ(qor::gui::launch({"sh", "-c", "kill -TERM $$; exit 3"}, true), -1);
}

// A task started before the signals were arranged (the USB watcher runs from before main) may
// be the thread that takes SIGTERM; the message loop still ends with code 0.
TEST(TerminationSignalsDeathTest, EndTheMessageLoopWhicheverThreadTakesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread early([&] {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return done; });
        });
        qor::gui::quitOnTerminationSignals();
        auto& app = qor::gui::Application::instance();
        app.post([&] { pthread_kill(early.native_handle(), SIGTERM); });
        const int code = app.run();
        {
          std::lock_guard lock(m);
          done = true;
        }
        cv.notify_all();
        early.join();
        std::exit(code == 0 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// The switches act on the process-wide style word that later windows are made with.
TEST(WindowStyle, SwitchesClearOnlyTheirBits) {
  using namespace qor::gui;
  struct Case {
    void (*apply)(bool);
    bool argument;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {SetMinimizeBox, true, 0x00CF0000},  {SetMinimizeBox, false, 0x00CD0000}, {SetMaximizeBox, true, 0x00CD0000},
      {SetMaximizeBox, false, 0x00CC0000}, {SetFixedSize, false, 0x00CC0000},   {SetFixedSize, true, 0x00C80000},
      {SetMinimizeBox, true, 0x00C80000},  // a true does not bring a box back
  };
  resetWindowStyle();
  ASSERT_EQ(winStyle(), kOverlappedWindow);
  for (const auto& c : cases) {
    c.apply(c.argument);
    EXPECT_EQ(winStyle(), c.expected);
  }
  LogWindow made("w");
  EXPECT_EQ(made.style(), 0x00C80000u);
  resetWindowStyle();
  EXPECT_EQ(made.style(), 0x00C80000u);  // made with the word of its time
}

TEST(WindowStyle, TheCloseBoxHidesWhileClosingIsOff) {
  using namespace qor::gui;
  resetWindowStyle();
  LogWindow w("w");
  SetEnableClose(false);
  w.requestClose();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.closed());
  w.setVisible(true);
  EXPECT_TRUE(w.isVisible());
  SetEnableClose(true);
  w.requestClose();
  EXPECT_TRUE(w.closed());
  w.setVisible(true);
  EXPECT_FALSE(w.isVisible());  // gone for good
  resetWindowStyle();
}

}  // namespace
