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

}  // namespace
