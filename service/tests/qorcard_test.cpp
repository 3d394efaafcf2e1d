/*
 * Tests the QorCard service in two ways: run inside this test process on a thread of its own with
 * its tray menu driven directly, and run as a child process whose output, exit status and HTTP
 * answers are checked. Folders gives every test a fresh data folder and working folder, the latter
 * holding the tray icon. writeConfig writes the config.ini that chooses the HTTP and HTTPS ports
 * and whether quitting is allowed. InProcess needs start before tray is used, and its TearDown
 * ends the GUI loop before it restores the launcher and working directory. TakenPort holds
 * loopback ports so the program meets ports already in use.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/gui/gui.h"
#include "cmake/tests/HttpClient.h"
#include "service/QorCard.h"
#include "service/logview.h"
#include "cmake/tests/Eventually.h"
#include "cmake/tests/QorCardProcess.h"
#include "cmake/tests/ReadFile.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A fresh data folder and working folder for one QorCard.
class Folders : public testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the test name and the process id, so tests of different names or
    // processes get separate folders.
    root = stdfs::temp_directory_path() /
           ("qor_card_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    // Clears what an earlier run with the same name and pid left before the folders are made
    // afresh.
    stdfs::remove_all(root);
    data = root / "app" / "Qoravint";
    work = root / "work";
    stdfs::create_directories(data);
    stdfs::create_directories(work);
    // The icon goes into the working folder; MissingIconEndsWithStatusOne shows the program ends
    // with status 1 without it.
    stdfs::copy_file(stdfs::path(QOR_SOURCE_DIR) / "service" / "main.ico", work / "main.ico");
  }
  void TearDown() override { stdfs::remove_all(root); }

  // enableQuit is written as the text given; with "false" the tray menu has no 退出 entry.
  // socketioPort is always 0 here.
  void writeConfig(std::uint16_t http, std::uint16_t https, const char* enableQuit) {
    std::ofstream(data / "config.ini") << "[Ports]\nwebapiPort: " << http
                                       << "\nsocketioPort: 0\n[Https]\nwebapiPort: " << https
                                       << "\n[Access]\nLocalhostOnly: true\nenableQuit: " << enableQuit << "\n";
  }
  stdfs::path root, data, work;
};

using qor::testsupport::eventually;
using qor::testsupport::readFile;

// QorCard run in this process, its tray driven as a user would.
class InProcess : public Folders {
 protected:
  // APPDATA points at root/app, so the data folder is root/app/Qoravint, and the working directory
  // becomes the folder holding main.ico.
  void start() {
    setenv("APPDATA", (root / "app").c_str(), 1);
    oldCwd = stdfs::current_path();
    stdfs::current_path(work);
    // runQorCard blocks until the GUI loop ends; its result lands in code, which is read only
    // after the join.
    runner = std::thread([this] { code = qor::runQorCard(); });
    // Polls until runQorCard has built the tray icon; tray stays null if it never appears.
    ASSERT_TRUE(eventually([] { return qor::trayIcon() != nullptr; }));
    tray = qor::trayIcon();
  }
  // The joinable check makes stop do nothing once the thread has been joined, as after the 退出 test
  // joins it or on a second call from TearDown.
  void stop() {
    if (runner.joinable()) {
      qor::gui::Application::instance().quit(0);  // the end "from outside"
      runner.join();
    }
  }
  void TearDown() override {
    stop();
    // Drops the launcher a test installed, whose lambda refers to that test's locals.
    qor::gui::setLauncher({});
    // oldCwd is empty when start never ran, and then the directory is left as it is.
    if (!oldCwd.empty()) stdfs::current_path(oldCwd);
    Folders::TearDown();
  }

  std::thread runner;
  int code = -1;
  qor::gui::TrayIcon* tray = nullptr;
  stdfs::path oldCwd;
};

// Each round of 停止服务 must close HTTP only, while HTTPS keeps answering, and 启动服务 must bring HTTP
// back.
TEST_F(InProcess, StopAndStartHttpWhileHttpsAnswers) {
  // HTTPS needs a certificate in the data folder; the test is skipped where openssl cannot make
  // one.
  if (!qor::testing::makeTestCertificate((data / "server.crt").string(), (data / "server.key").string())) {
    GTEST_SKIP() << "the openssl tool could not make a test certificate";
  }
  const auto http = qor::testing::freePort(), https = qor::testing::freePort();
  writeConfig(http, https, "true");

  // The launcher records each argv and wait flag instead of starting a program; the mutex is
  // needed because it is called from the GUI thread.
  std::mutex m;
  std::vector<std::pair<std::vector<std::string>, bool>> launched;
  qor::gui::setLauncher([&](const std::vector<std::string>& argv, bool wait) {
    std::lock_guard lock(m);
    launched.emplace_back(argv, wait);
    return 0;
  });

  start();
  EXPECT_EQ(tray->actionTexts(),
            (std::vector<std::string>{"启动服务", "停止服务", "打开demo页面", "打开配置文件", "退出"}));
  EXPECT_EQ(tray->toolTip(), "Qoravintwebapi服务\r\n单击显示或隐藏log窗口");
  EXPECT_FALSE(tray->isEnabled("启动服务"));
  // The balloon shows because no inited marker exists yet; the next test writes one and gets none.
  EXPECT_EQ(tray->balloons(), (std::vector<std::string>{"QoravintWEBAPI服务\n点击图标管理服务功能"}));
  // Written once the balloon was shown, on the GUI thread.
  EXPECT_TRUE(eventually([&] { return readFile(root / "app/Qoravint/inited") == "hello"; }));

  const std::string version = R"({"retcode":"0","retmsg":"v3.2.2","errmsg":""})";
  EXPECT_EQ(qor::testing::get(http, "/api/Version").body, version);
  EXPECT_EQ(qor::testing::get(https, "/api/Version", true).body, version);

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(tray->trigger("停止服务"));
    // A status of 0 is taken as no answer at all.
    EXPECT_TRUE(eventually([&] { return qor::testing::get(http, "/api/Version").status == 0; }));
    EXPECT_EQ(qor::testing::get(https, "/api/Version", true).body, version);
    EXPECT_TRUE(eventually([&] { return tray->isEnabled("启动服务") && !tray->isEnabled("停止服务"); }));
    // trigger gives false for an entry that is disabled.
    EXPECT_FALSE(tray->trigger("停止服务"));  // disabled

    ASSERT_TRUE(tray->trigger("启动服务"));
    EXPECT_TRUE(eventually([&] { return qor::testing::get(http, "/api/Version").body == version; }));
    EXPECT_TRUE(eventually([&] { return !tray->isEnabled("启动服务") && tray->isEnabled("停止服务"); }));
    EXPECT_EQ(qor::testing::get(https, "/api/Version", true).body, version);
  }

  ASSERT_TRUE(tray->trigger("打开demo页面"));
  ASSERT_TRUE(tray->trigger("打开配置文件"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return launched.size() == 2;
  }));
  {
    std::lock_guard lock(m);
    // Sorting by the wait flag puts the demo page first, whatever order the two launches came in:
    // the page is opened without waiting and the config file with it.
    std::sort(launched.begin(), launched.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::string opener = qor::gui::desktopOpener();
    EXPECT_EQ(launched[0].first, (std::vector<std::string>{opener, "http://localhost:" + std::to_string(http)}));
    EXPECT_FALSE(launched[0].second);
    EXPECT_EQ(launched[1].first, (std::vector<std::string>{opener, (data / "config.ini").string()}));
    EXPECT_TRUE(launched[1].second);
  }

  // 退出 ends the loop itself, so the thread is joined here and TearDown's stop then finds it no
  // longer joinable.
  ASSERT_TRUE(tray->trigger("退出"));
  runner.join();
  EXPECT_EQ(code, 0);
  // After the quit, HTTPS no longer answers either.
  EXPECT_EQ(qor::testing::get(https, "/api/Version", true).status, 0);
}

TEST_F(InProcess, WithoutQuitTheMenuHasFourEntriesAndTheBalloonShowsOnce) {
  const auto http = qor::testing::freePort();
  writeConfig(http, qor::testing::freePort(), "false");
  // The marker already exists, so this start shows no balloon.
  std::ofstream(data / "inited") << "hello";
  start();
  EXPECT_EQ(tray->actionTexts(), (std::vector<std::string>{"启动服务", "停止服务", "打开demo页面", "打开配置文件"}));
  EXPECT_TRUE(tray->balloons().empty());
  ASSERT_NE(qor::logWindow(), nullptr);
  EXPECT_FALSE(qor::logWindow()->isVisible());  // hidden before the message loop
  // Each left click toggles the log window.
  tray->clickLeft();
  EXPECT_TRUE(eventually([] { return qor::logWindow()->isVisible(); }));
  tray->clickLeft();
  EXPECT_TRUE(eventually([] { return !qor::logWindow()->isVisible(); }));
  EXPECT_EQ(qor::testing::get(http, "/api/Version").status, 200);
  stop();
  EXPECT_EQ(code, 0);
}

// The program itself: its output, the second instance, the end by a signal.
class Program : public Folders {
 protected:
  // Only the two folders are set; no extra environment.
  qortest::QorCardProcess::Options options() const {
    return {.appData = (root / "app").string(), .workDir = work.string()};
  }
};

TEST_F(Program, SecondInstanceExitsWithStatusOneAndSigtermEndsInOrder) {
  const auto http = qor::testing::freePort();
  writeConfig(http, qor::testing::freePort(), "true");

  qortest::QorCardProcess first(options());
  const std::string& out = first.output();
  ASSERT_TRUE(first.readUntil(" \u21db http server started on 127.0.0.1:" + std::to_string(http), 10s)) << out;
  EXPECT_NE(out.find("Qoravint读卡WEBAPI服务启动，版本v3.2.2\n"), std::string::npos) << out;
  // No certificate: "HTTPS", then one line with the file error; HTTP answers all the same.
  ASSERT_TRUE(first.readUntil("server.crt: No such file or directory\n", 5s)) << out;
  EXPECT_NE(out.find(" HTTPS\n"), std::string::npos);
  EXPECT_EQ(qor::testing::get(http, "/api/Version").status, 200);

  // A second process on the same data folder finds the first one running and ends with status 1.
  qortest::QorCardProcess second(options());
  EXPECT_TRUE(second.readUntil("提示: 服务程序已经运行", 10s)) << second.output();
  EXPECT_EQ(second.waitExit(10s), 1);
  EXPECT_EQ(qor::testing::get(http, "/api/Version").status, 200);  // the first is untouched

  first.terminate();
  EXPECT_EQ(first.waitExit(10s), 0);
  // Only gathers what output remains after the exit; its result is unused, the next check looks at
  // out.
  first.readUntil("http server shutdown initiated", 1s);
  EXPECT_NE(out.find("http server shutdown initiated"), std::string::npos) << out;
  EXPECT_EQ(qor::testing::get(http, "/api/Version").status, 0);
}

// A listener that holds a loopback port until it goes.
class TakenPort {
 public:
  // sin_port is zeroed, so bind lets the kernel pick a free loopback port, which getsockname then
  // reads; on any failure port_ stays 0, which the test checks before use.
  TakenPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  // Closing the socket frees the port.
  ~TakenPort() { close(fd_); }
  // Copying is deleted so two objects never close the same descriptor.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Each port that is taken gets one line naming it and the setting that chooses it, so the user
// knows what to change.
TEST_F(Program, ATakenPortIsLoggedWithItsSetting) {
  if (!qor::testing::makeTestCertificate((data / "server.crt").string(), (data / "server.key").string())) {
    GTEST_SKIP() << "the openssl tool could not make a test certificate";
  }
  // All three ports stay held for the whole test, so every listen of the program fails.
  const TakenPort http, https, sio;
  ASSERT_TRUE(http.port() && https.port() && sio.port());
  std::ofstream(data / "config.ini") << "[Ports]\nwebapiPort: " << http.port() << "\nsocketioPort: " << sio.port()
                                     << "\n[Https]\nwebapiPort: " << https.port()
                                     << "\n[Access]\nLocalhostOnly: true\nenableQuit: true\n";
  qortest::QorCardProcess c(options());
  const std::string& out = c.output();
  for (const auto& [port, setting] :
       {std::pair{http.port(), "[Ports] webapiPort"}, std::pair{https.port(), "[Https] webapiPort"},
        std::pair{sio.port(), "[Ports] socketioPort"}}) {
    const std::string p = std::to_string(port);
    // Expected line: the listen error followed by the port and the config.ini section and key that
    // set it.
    EXPECT_TRUE(c.readUntil("listen tcp localhost:" + p + ": Address already in use; port " + p +
                                " is set by config.ini " + std::string(setting) + "\n",
                            10s))
        << out;
  }
  c.terminate();
  EXPECT_EQ(c.waitExit(10s), 0);
}

TEST_F(Program, MissingIconEndsWithStatusOne) {
  // Without the icon the program ends with status 1 on its own, so no terminate is needed.
  stdfs::remove(work / "main.ico");
  writeConfig(qor::testing::freePort(), qor::testing::freePort(), "true");
  qortest::QorCardProcess c(options());
  EXPECT_EQ(c.waitExit(10s), 1);
}

}  // namespace
