// Reader discovery in the running service: start-up without a reader, a reader plugged in and
// reported by the USB watcher, the tray's stop and start actions, and the device routes over HTTP.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/gui/gui.h"
#include "cmake/tests/HttpClient.h"
#include "platform/usb/usb.h"
#include "service/QorCard.h"
#include "service/ReaderDll.h"
#include "service/winusb.h"
#include "cmake/tests/Eventually.h"
#include "cmake/tests/ReadFile.h"
#include "cmake/tests/TempFolder.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using qor::testsupport::eventually;

class RunningService : public testing::Test {
 protected:
  void SetUp() override {
    root = temp.path();
    stdfs::create_directories(root / "app" / "Qoravint");
    stdfs::create_directories(root / "work");
    stdfs::create_directories(root / "sim");
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", root / "work" / "main.ico");
    http = qor::testing::freePort();
    std::ofstream(root / "app" / "Qoravint" / "config.ini")
        << "[Ports]\nwebapiPort: " << http << "\nsocketioPort: 0\n[Https]\nwebapiPort: " << qor::testing::freePort()
        << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";
    setenv("APPDATA", (root / "app").c_str(), 1);
    setenv("QORSIM_DIR", (root / "sim").c_str(), 1);
    plug(Json::object());
    oldCwd = stdfs::current_path();
    stdfs::current_path(root / "work");
  }
  void TearDown() override {
    if (runner.joinable()) {
      qor::gui::Application::instance().quit(0);
      runner.join();
    }
    qor::stopUsbWatch();
    stdfs::current_path(oldCwd);
  }

  void start() {
    qor::startUsbWatch();  // as main does, before everything else
    runner = std::thread([this] { code = qor::runQorCard(); });
    ASSERT_TRUE(eventually([] { return qor::trayIcon() != nullptr; }));
    tray = qor::trayIcon();
  }
  // Replaces the stand-in state in one step.
  void plug(const Json& state) {
    std::ofstream(root / "sim" / "state.json.tmp") << state.dump();
    stdfs::rename(root / "sim" / "state.json.tmp", root / "sim" / "state.json");
  }
  std::string file(const char* name) const { return qor::testsupport::readFile(root / "sim" / name); }
  int findCalls() const {
    const auto lines = qor::testsupport::callLines(root / "sim");
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.starts_with("Qor_FindReader("); }));
  }
  bool hasBalloon(const std::string& b) const {
    const auto all = tray->balloons();
    return std::count(all.begin(), all.end(), b) > 0;
  }
  long balloonCount(const std::string& b) const {
    const auto all = tray->balloons();
    return std::count(all.begin(), all.end(), b);
  }

  qor::testsupport::TempFolder temp{"qor_discovery_app"};  // goes after TearDown
  stdfs::path root, oldCwd;
  std::uint16_t http = 0;
  std::thread runner;
  int code = -1;
  qor::gui::TrayIcon* tray = nullptr;
};

const std::string kFailed = "提示\n读卡器连接失败";
const std::string kFound = "提示\n连接读卡器成功";

TEST_F(RunningService, FindsTheReaderWhenPluggedInAndWhenTheServicesRestart) {
  start();

  // Start-up without a reader: three tries, then the failure balloon.
  ASSERT_TRUE(eventually([&] { return hasBalloon(kFailed); }));
  EXPECT_EQ(findCalls(), 3);
  EXPECT_EQ(qor::m_iPort.load(), 0);

  // The reader is plugged in; the watcher reports the arrival.
  plug({{"reader", {{"port", 9999}}}});
  ASSERT_TRUE(qor::postUsbEvent(qor::usb::kArrival));
  ASSERT_TRUE(eventually([&] { return hasBalloon(kFound); }));
  EXPECT_EQ(qor::m_iPort.load(), 9999);
  EXPECT_EQ(findCalls(), 4);
  EXPECT_EQ(qor::testing::get(http, "/api/Beep?BeepTime=200").body, R"({"retcode":"0","retmsg":"","errmsg":""})");
  EXPECT_EQ(file("sounds.log"), "beep 200\n");

  // Another device while the reader is known: nothing.
  ASSERT_TRUE(qor::postUsbEvent(qor::usb::kArrival));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(findCalls(), 4);

  // Stop, take the reader away, start: the new discovery is stopped after its first try.
  ASSERT_TRUE(tray->trigger("停止服务"));
  ASSERT_TRUE(eventually([&] { return tray->isEnabled("启动服务"); }));
  plug(Json::object());
  ASSERT_TRUE(tray->trigger("启动服务"));
  ASSERT_TRUE(eventually([&] { return findCalls() == 5; }));
  ASSERT_TRUE(tray->trigger("停止服务"));
  ASSERT_TRUE(eventually([&] { return balloonCount(kFailed) == 2; }));
  EXPECT_EQ(findCalls(), 5) << "no further try after the stop";
  EXPECT_FALSE(qor::findingReader);

  // A serial reader with an M1 card, found by the next start, serves M1 at its baud.
  plug({{"reader", {{"port", 3}, {"baud", 9600}}}, {"m1", {{"present", true}, {"serial", "01020304"}}}});
  ASSERT_TRUE(eventually([&] { return tray->isEnabled("启动服务"); }));
  ASSERT_TRUE(tray->trigger("启动服务"));
  ASSERT_TRUE(eventually([&] { return qor::m_iPort.load() == 3 && !qor::findingReader; }));
  EXPECT_EQ(qor::m_CurrBaud.load(), 9600);
  const auto reply = Json::parse(qor::testing::get(http, "/api/M1Reset").body, nullptr, false);
  EXPECT_EQ(reply.value("retcode", ""), "0");
  EXPECT_EQ(reply.value("CardSn2", ""), "04030201");
  EXPECT_NE(file("calls.log").find("Qor_SerialOpen(3,9600) = 0"), std::string::npos);
  EXPECT_EQ(balloonCount(kFound), 1) << "a discovery of its own shows only its failure";

  ASSERT_TRUE(tray->trigger("退出"));
  runner.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
