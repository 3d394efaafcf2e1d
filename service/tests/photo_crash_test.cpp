// A card read with the photo and the card pictures, QorCard killed (SIGKILL) at each of its writes
// to the data folder in turn (the outside libraries' included): the next start leaves only whole
// files there, and its read answers as a read that was never cut.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmake/tests/HttpClient.h"
#include "cmake/tests/QorCardProcess.h"
#include "cmake/tests/ReadFile.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class PhotoRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::temp_directory_path() / ("qor_photo_crash_" + std::to_string(getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root / "work");
    stdfs::create_directories(root / "sim");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", root / "work" / "main.ico");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "sim" / "samples" / "resident.json", root / "sim" / "state.json");
    http = qor::testing::freePort();
    https = qor::testing::freePort();
  }
  void TearDown() override { stdfs::remove_all(root); }

  stdfs::path app() const { return root / "app"; }
  stdfs::path data() const { return app() / "Qoravint"; }

  // The data folder before the read: the settings and the marker, nothing else.
  void freshDataFolder() {
    stdfs::remove_all(app());
    stdfs::create_directories(data());
    std::ofstream(data() / "config.ini") << "[Ports]\nwebapiPort: " << http
                                         << "\nsocketioPort: 0\n[Https]\nwebapiPort: " << https
                                         << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";
    std::ofstream(data() / "inited") << "hello";
  }

  // killAt 0 counts the writes only.
  std::unique_ptr<qortest::QorCardProcess> start(long killAt) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
    auto p = std::make_unique<qortest::QorCardProcess>(qortest::QorCardProcess::Options{
        .appData = app().string(),
        .workDir = (root / "work").string(),
        .environment = {{"LD_PRELOAD", std::string(QOR_BINARY_DIR) + "/bin/libqor_write_kill_shim.so"},
                        {"QORKILL_DIR", app().string()},
                        {"QORKILL_AT", std::to_string(killAt)},
                        {"QORSIM_DIR", (root / "sim").string()},
                        {"LD_LIBRARY_PATH", QOR_SIM_DIR},
                        {"ASAN_OPTIONS", asan}}});
    EXPECT_TRUE(p->started());
    // Through its start: HTTP serves, and HTTPS has come and gone (no certificate).
    EXPECT_TRUE(p->readUntil("http server started on 127.0.0.1:" + std::to_string(http), 20s)) << output(*p);
    EXPECT_TRUE(p->readUntil("server.crt: No such file or directory\n", 20s)) << output(*p);
    return p;
  }

  nlohmann::json read() {
    qor::testing::Client c(http, false, 20s);
    if (c.get("/api/SetPort?port=1001").status != 200) return nullptr;
    const auto r = c.get("/api/ReadMsg?cardImg=1");
    return r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false) : nullptr;
  }

  static std::string output(qortest::QorCardProcess& p) {
    p.readUntil("\x01", 200ms);  // what it has written so far
    return p.output();
  }
  static long writes(qortest::QorCardProcess& p) {
    const std::string out = output(p);
    long n = 0;  // each noted once, numbered from 1
    for (auto at = out.find("qorkill "); at != std::string::npos; at = out.find("qorkill ", at + 1)) ++n;
    return n;
  }
  static std::string lastWrite(qortest::QorCardProcess& p) {
    const std::string out = output(p);
    const auto at = out.rfind("qorkill ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }

  std::map<std::string, std::string> dataFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& e : stdfs::directory_iterator(data())) {
      files[e.path().filename().string()] = qor::testsupport::readFile(e.path());
    }
    return files;
  }

  stdfs::path root;
  std::uint16_t http = 0, https = 0;
};

TEST_F(PhotoRoad, KilledAtEachWriteOfACardReadTheNextStartLeavesOnlyWholeFiles) {
  // The reference read, and the number of its writes.
  freshDataFolder();
  auto clean = start(0);
  const long atStart = writes(*clean);
  const nlohmann::json reference = read();
  ASSERT_EQ(reference.value("code", ""), "0") << reference;
  ASSERT_FALSE(reference.value("photobase64", "").empty());
  ASSERT_FALSE(reference.value("frontImg", "").empty());
  ASSERT_FALSE(reference.value("backImg", "").empty());
  const long readWrites = writes(*clean) - atStart;
  clean->terminate();
  EXPECT_EQ(clean->waitExit(20s), 0) << output(*clean);
  const auto whole = dataFiles();  // the photo files stay (the holder's and tmp.wlt)
  ASSERT_EQ(whole.size(), 5u) << ::testing::PrintToString(whole);
  // At least the two photo files and the JPEG made of one, each through a temporary file, and the
  // three pictures.
  ASSERT_GE(readWrites, 15) << output(*clean);

  for (long n = 1; n <= readWrites; ++n) {
    freshDataFolder();
    auto killed = start(atStart + n);
    EXPECT_TRUE(read().is_null());
    EXPECT_EQ(killed->waitExit(20s), -2) << output(*killed);
    SCOPED_TRACE(lastWrite(*killed));

    auto next = start(0);
    for (const auto& [name, bytes] : dataFiles()) {
      EXPECT_TRUE(whole.count(name) && bytes == whole.at(name)) << name;
    }
    EXPECT_EQ(read(), reference);
    next->terminate();
    EXPECT_EQ(next->waitExit(20s), 0) << output(*next);
  }
}

}  // namespace
