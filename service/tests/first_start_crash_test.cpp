// The first start of QorCard killed (SIGKILL) at each of its writes to the data folder, one after
// the other: the next, normal start always leaves the config.ini that a clean first start writes,
// the marker "inited", and nothing half-written beside them.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cmake/tests/ReadFile.h"
#include "cmake/tests/Eventually.h"
#include "cmake/tests/QorCardProcess.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class FirstStart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::temp_directory_path() / ("qor_first_start_crash_" + std::to_string(getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / "work");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", root / "work" / "main.ico");
  }
  void TearDown() override { stdfs::remove_all(root); }

  stdfs::path app() const { return root / "app"; }
  stdfs::path data() const { return app() / "Qoravint"; }

  // A start with a fresh or the present data folder; killAt 0 counts the writes only. A fresh
  // folder means the default ports, so no port is bound at all.
  std::unique_ptr<qortest::QorCardProcess> start(long killAt) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    return std::make_unique<qortest::QorCardProcess>(qortest::QorCardProcess::Options{
        .appData = app().string(),
        .workDir = (root / "work").string(),
        .environment = {{"LD_PRELOAD", std::string(QOR_BINARY_DIR) + "/bin/libqor_write_kill_shim.so"},
                        {"QORKILL_DIR", app().string()},
                        {"QORKILL_AT", std::to_string(killAt)},
                        {"QORKILL_NOBIND", "1"},
                        {"ASAN_OPTIONS", asan}}});
  }

  // Waits until the start is through: HTTPS has come and gone (no certificate), and then the marker
  // is there, its last write. Nothing is written after it, so the end need not be orderly.
  void runThrough(qortest::QorCardProcess& p) {
    ASSERT_TRUE(p.readUntil("server.crt: No such file or directory\n", 20s)) << output(p);
    ASSERT_TRUE(qor::testsupport::eventually([&] { return stdfs::exists(data() / "inited"); }, 20s)) << output(p);
  }

  static std::string output(qortest::QorCardProcess& p) {
    p.readUntil("\x01", 200ms);  // what it has written so far
    return p.output();
  }

  stdfs::path root;
};

TEST_F(FirstStart, KilledAtEachWriteTheNextStartLeavesTheCleanConfig) {
  // A clean first start: the reference, and the number of its writes.
  auto clean = start(0);
  ASSERT_TRUE(clean->started());
  ASSERT_NO_FATAL_FAILURE(runThrough(*clean));
  clean->terminate();
  EXPECT_EQ(clean->waitExit(20s), 0) << output(*clean);
  const std::string reference = qor::testsupport::readFile(data() / "config.ini");
  const std::string out = output(*clean);
  long writes = 0;  // each noted once, numbered from 1
  for (auto at = out.find("qorkill "); at != std::string::npos; at = out.find("qorkill ", at + 1)) ++writes;
  ASSERT_NE(reference.find("[Access]\r\nLocalhostOnly: true\r\nenableQuit: true\r\n\r\n"), std::string::npos)
      << reference;
  ASSERT_GE(writes, 4) << out;  // at least the folder, config.ini's temporary file, its rename, the marker

  for (long n = 1; n <= writes; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    stdfs::remove_all(app());
    {
      auto killed = start(n);
      ASSERT_TRUE(killed->started());
      // Ended (not reaped yet), or through its start: the writes of the exit steps, if any, come
      // with an end that is not forced.
      const auto ended = [&] {
        siginfo_t si{};
        return waitid(P_PID, static_cast<id_t>(killed->pid()), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               si.si_pid == killed->pid();
      };
      const auto through = [&] {
        return killed->readUntil("server.crt: No such file or directory\n", 5ms) && stdfs::exists(data() / "inited");
      };
      ASSERT_TRUE(qor::testsupport::eventually([&] { return ended() || through(); }, 20s)) << output(*killed);
      if (!ended()) {
        killed->terminate();
        killed->waitExit(20s);
      }
    }
    auto normal = start(0);
    ASSERT_NO_FATAL_FAILURE(runThrough(*normal));
    EXPECT_EQ(qor::testsupport::readFile(data() / "config.ini"), reference);
    EXPECT_EQ(qor::testsupport::readFile(data() / "inited"), "hello");
    for (const auto& e : stdfs::directory_iterator(data())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "config.ini" || name == "inited" || name == "QorCard.lock") << name;
    }
  }
}

}  // namespace
