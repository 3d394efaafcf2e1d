#include "service/Tray.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "platform/gui/gui.h"
#include "service/Log.h"
#include "service/config/settings.h"
#include "service/logview.h"
#include "service/parse.h"

namespace qor {
namespace {

std::unique_ptr<gui::TrayIcon> gNi;
bool visible = true;
std::atomic<gui::TrayIcon*> g_tray{nullptr};  // gNi once the tray is set up, for other threads
TrayServices g_services;

std::size_t g_startEntry = 0, g_stopEntry = 0;

bool isPortText(const std::string& p) {
  const auto v = parseInteger<unsigned>(p, Sign::none);
  return v && *v >= 1 && *v <= 65535;
}

// How long the first-run marker waits for the balloon to be shown.
constexpr std::chrono::seconds kBalloonWait{30};

// The first-run marker: the five bytes "hello". A failed write is ignored, so the balloon shows
// again at the next start.
void writeInited(const fs::Path& dir) {
  (void)fs::writeAtomically(dir / "inited", "hello");  // whole or not at all; a failure shows it again
}

// Ends the process with status 1 after a failed tray step; the exit steps do not run.
void trayFailed(const std::error_code& ec, const char* what) {
  log::line(std::string(what) + ": " + ec.message());
  closeLogView();
  std::exit(1);
}

}  // namespace

std::string demoPageAddress(const std::string& port) {
  if (!isPortText(port)) return {};
  return "http://localhost:" + port;
}

void onStartService() {
  g_services.start();
  gNi->setEnabled(g_stopEntry, true);
  gNi->setEnabled(g_startEntry, false);
}

void onStopService() {
  g_services.stop();
  gNi->setEnabled(g_stopEntry, false);
  gNi->setEnabled(g_startEntry, true);
}

void onOpenDemoPage() {
  const std::string address = demoPageAddress(webapiPort);
  if (address.empty()) {
    log::line("webapiPort \"" + webapiPort + "\" is not a port number");
    return;
  }
  log::line(address);
  // The address holds only a numeric port, so a shell that reads it (Windows' cmd) finds nothing
  // in it but the address.
  std::thread([address] { gui::launch(gui::browseCommand(address), false); }).detach();
}

void onOpenConfigFile() {
  const fs::Path file = appDataDirectory() / "config.ini";
  std::thread([file] { gui::launch(gui::editCommand(fs::toUtf8(file)), true); }).detach();
}

void onExit() { gui::Application::instance().quit(0); }

void onTrayMouseDown() {
  if (auto* w = logWindow()) {
    visible = !w->isVisible();
    w->setVisible(visible);
  }
}

void setupNotifyUi(TrayServices services) {
  g_services = std::move(services);
  gNi = std::make_unique<gui::TrayIcon>();
  gNi->onError = [](std::string_view text) { log::line(text); };
  if (auto ec = gNi->setIcon(fs::currentDir() / "main.ico")) trayFailed(ec, "main.ico");
  if (auto ec = gNi->setToolTip("Qoravintwebapi服务\r\n单击显示或隐藏log窗口")) trayFailed(ec, "tool tip");
  g_startEntry = gNi->addAction("启动服务", onStartService);
  g_stopEntry = gNi->addAction("停止服务", onStopService);
  gNi->addAction("打开demo页面", onOpenDemoPage);
  gNi->addAction("打开配置文件", onOpenConfigFile);
  gNi->setEnabled(g_startEntry, false);
  if (enableQuit) gNi->addAction("退出", onExit);
  gNi->onLeftClick = onTrayMouseDown;

  visible = false;
  if (auto* w = logWindow()) w->setVisible(false);
  if (auto ec = gNi->setVisible(true)) trayFailed(ec, "tray icon");

  // First run. The marker goes once the balloon was shown: the shell (or tray host) may take the
  // icon only seconds later, as at logon, and a marker written before would keep a balloon never
  // seen from coming again. Without a notification area the wait is bounded.
  const fs::Path dir = fs::fromUtf8(getAppDataPath());
  std::error_code ec;
  fs::createOwnerOnlyDirectory(dir, ec);
  if (!PathExists(dir / "inited").first) {
    auto done = std::make_shared<bool>(false);  // GUI thread
    auto firstRunDone = [dir, done](bool shown) {
      if (std::exchange(*done, true)) return;
      if (!shown) {
        log::line("the first-run balloon was not shown within " + std::to_string(kBalloonWait.count()) +
                  " s; inited is written without it");
      }
      writeInited(dir);
    };
    if (auto bec =
            gNi->showBalloon("QoravintWEBAPI服务", "点击图标管理服务功能", [firstRunDone] { firstRunDone(true); })) {
      trayFailed(bec, "balloon");
    }
    std::thread([firstRunDone] {
      std::this_thread::sleep_for(kBalloonWait);
      gui::Application::instance().post([firstRunDone] { firstRunDone(false); });
    }).detach();
  }
  g_tray = gNi.get();
}

void disposeNotifyUi() {
  g_tray = nullptr;
  gNi->dispose();
}

void releaseNotifyUi() { gNi.reset(); }

gui::TrayIcon* trayIcon() { return g_tray.load(); }

void trayBalloon(std::string_view title, std::string_view text) {
  // The tray icon belongs to the GUI thread, which may not have made it yet.
  gui::Application::instance().post([t = std::string(title), x = std::string(text)] {
    if (gui::TrayIcon* tray = trayIcon()) {
      if (auto ec = tray->showBalloon(t, x)) log::line("balloon: " + ec.message());
    }
  });
}

}  // namespace qor
