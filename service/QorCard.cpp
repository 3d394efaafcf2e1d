#include "service/QorCard.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gui/gui.h"
#include "platform/http/http.h"
#include "service/FaceMatch.h"
#include "service/Log.h"
#include "service/Orminth_Dll.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi.h"
#include "service/config/config.h"
#include "service/winusb.h"
#include "service/logview.h"

namespace qor {

const std::string qorVersion = "v3.2.2";

std::string webapiPort;
std::string serverPort;
std::string socketioPort;
std::string httpsServerPort;
std::string httpsWebapiPort;
std::atomic<bool> enableQuit{false};

namespace {

constexpr const char* kDefaultHttpPort = "8989";
constexpr const char* kDefaultSocketioPort = "5000";
constexpr const char* kDefaultHttpsPort = "9199";
constexpr auto kGrace = std::chrono::seconds(1);
// How long the exit waits for running requests before the libraries are freed.
constexpr auto kExitHandlerWait = std::chrono::seconds(5);

std::shared_ptr<http::Router> e;
std::shared_ptr<http::Router> eHttps;
std::unique_ptr<http::Server> httpServer;
std::unique_ptr<http::Server> httpsServer;
std::unique_ptr<gui::TrayIcon> gNi;
bool visible = true;
std::atomic<gui::TrayIcon*> g_tray{nullptr};  // gNi once the tray is set up, for other threads

std::mutex g_exitMutex;
std::vector<std::function<void()>> g_exitSteps;

std::size_t g_startEntry = 0, g_stopEntry = 0;

http::ServerOptions serverOptions(const char* name) {
  http::ServerOptions o;
  o.name = name;
  o.bodyLimit = kMaxRequestBody;
  o.console = [](std::string_view text) { consoleLine(std::string(text)); };
  o.errorLog = [](std::string_view text) { log::line(text); };
  return o;
}

bool isPortText(const std::string& p) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return !p.empty() && ec == std::errc{} && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void startHttp() {
  std::string why;
  if (httpServer->start(serverPort, &why)) log::line(why);
}

void serveHttps() {
  log::line("HTTPS");
  const fs::Path dir = appDataDirectory();
  std::string why;
  if (httpsServer->startTls(httpsServerPort, dir / "server.crt", dir / "server.key", &why)) log::line(why);
}

}  // namespace

std::string getAppDataPath() {
  std::string base = fs::toUtf8(fs::appDataDir());
  std::replace(base.begin(), base.end(), '\\', '/');
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/Qoravint";
}

fs::Path appDataDirectory() {
  const fs::Path dir = fs::fromUtf8(getAppDataPath()).make_preferred();
  std::error_code ec;
  fs::createDirectories(dir, ec);
  return dir;
}

std::pair<bool, std::error_code> PathExists(const fs::Path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st)) return {true, {}};
  if (!ec || ec == std::errc::no_such_file_or_directory) return {false, {}};
  return {false, ec};
}

std::string configHeader(const fs::Path& configFile) {
  const char* const lines[] = {
      "服务配置文件",
      "本配置文件位置：",
      nullptr,  // the file's own path
      "服务端口配置Ports：",
      "webapiPort：用于配置http接口，默认为8989,调用示例为",
      "\thttp://localhost:8989/api/ReadMsg",
      "webapi读卡参数请参考开发文档",
      "socketioPort：用于配置Socket.io接口，默认为5000",
      "Https：设置https端口",
      "LocalhostOnly：配置服务是否只在本机访问，默认只能本机访问，如果需要在其他的计算机上访问服务，需要设置为false",
      "enableQuit：配置是否可以关闭服务，可以使用stop.bat来退出程序",
      "",
      "！！配置文件更改后请退出程序，重启QorCard.exe生效！！",
  };
  std::string header;
  for (const char* l : lines) {
    header += l ? std::string(l) : fs::toUtf8(configFile);
    header += "\r\n";
  }
  return header;
}

void getConfigPorts() {
  const fs::Path file = appDataDirectory() / "config.ini";
  const auto [exists, statError] = PathExists(file);

  std::string http = kDefaultHttpPort, sio = kDefaultSocketioPort, https = kDefaultHttpsPort;
  std::string localhostOnly = "true";
  bool quit = true;

  if (exists) {
    auto [cfg, err] = config::ReadDefault(file);
    if (err) {
      log::line("config.ini: " + err.text() + ", using the defaults");
    } else {
      // A missing or empty port keeps its default rather than letting the system pick one.
      auto port = [&](const char* section, const char* key, const char* fallback) {
        std::string v = cfg->String(section, key).first;
        return v.empty() ? std::string(fallback) : v;
      };
      http = port("Ports", "webapiPort", kDefaultHttpPort);
      sio = port("Ports", "socketioPort", kDefaultSocketioPort);
      https = port("Https", "webapiPort", kDefaultHttpsPort);
      localhostOnly = cfg->String("Access", "LocalhostOnly").first;
      quit = lower(cfg->String("Access", "enableQuit").first) == "true";
    }
  } else if (statError) {
    // Something is there but cannot be looked at: leave it alone.
    log::line("config.ini: " + statError.message() + ", using the defaults");
  } else {
    auto cfg = config::Config::NewDefault();
    cfg.AddSection("Ports");
    cfg.AddSection("Https");
    cfg.AddSection("Access");
    cfg.AddOption("Ports", "webapiPort", kDefaultHttpPort);
    cfg.AddOption("Ports", "socketioPort", kDefaultSocketioPort);
    cfg.AddOption("Https", "webapiPort", kDefaultHttpsPort);
    cfg.AddOption("Access", "LocalhostOnly", "true");
    cfg.AddOption("Access", "enableQuit", "true");
    using std::filesystem::perms;
    (void)cfg.WriteFile(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
                        configHeader(file));
    httpsWebapiPort = kDefaultHttpsPort;
  }

  // Only "false" opens every interface; anything unrecognised keeps the loopback binding.
  std::string prefix = "localhost:";
  const std::string lo = lower(localhostOnly);
  if (lo == "false") {
    prefix = ":";
  } else if (lo != "true" && !localhostOnly.empty()) {
    log::line("LocalhostOnly \"" + localhostOnly + "\" is neither true nor false; listening on localhost only");
  }

  webapiPort = http;
  serverPort = prefix + http;
  socketioPort = prefix + sio;
  httpsServerPort = prefix + https;
  enableQuit = quit;
}

bool findQorCardexe() {
  const fs::Path lockFile = appDataDirectory() / "QorCard.lock";
  if (gui::acquireInstanceLock(lockFile) == gui::InstanceLock::HeldElsewhere) {
    gui::messageBox("提示", "服务程序已经运行");
    std::exit(1);
  }
  return false;
}

std::string demoPageAddress(const std::string& port) {
  if (!isPortText(port)) return {};
  return "http://localhost:" + port;
}

void atQorExit(std::function<void()> step) {
  std::lock_guard lock(g_exitMutex);
  g_exitSteps.push_back(std::move(step));
}

void onStartService() {
  std::thread(findReader).detach();
  startHttp();
  startSocketio();
  gNi->setEnabled(g_stopEntry, true);
  gNi->setEnabled(g_startEntry, false);
}

void onStopService() {
  httpServer->shutdown(kGrace);
  closeSocketio();
  reading = false;
  findingReader = false;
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
#if defined(_WIN32)
  // The address holds only a numeric port, so cmd reads nothing from it but the address.
  std::thread([address] { gui::launch({"cmd", "/c", "start", address}, false); }).detach();
#else
  std::thread([address] { gui::launch({gui::desktopOpener(), address}, false); }).detach();
#endif
}

void onOpenConfigFile() {
  const fs::Path file = appDataDirectory() / "config.ini";
#if defined(_WIN32)
  std::thread([file] { gui::launch({"notepad", fs::toUtf8(file)}, true); }).detach();
#else
  std::thread([file] { gui::launch({gui::desktopOpener(), fs::toUtf8(file)}, true); }).detach();
#endif
}

void onExit() { gui::Application::instance().quit(0); }

void onTrayMouseDown() {
  if (auto* w = logWindow()) {
    visible = !w->isVisible();
    w->setVisible(visible);
  }
}

void startWebapi() { serveHttps(); }

namespace {

// Ends the process with status 1 after a failed tray step; the exit steps do not run.
void trayFailed(const std::error_code& ec, const char* what) {
  log::line(std::string(what) + ": " + ec.message());
  closeLogView();
  std::exit(1);
}

void setupNotifyUi() {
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

  // First run.
  const fs::Path dir = fs::fromUtf8(getAppDataPath());
  std::error_code ec;
  fs::createDirectories(dir, ec);
  if (!PathExists(dir / "inited").first) {
    if (auto bec = gNi->showBalloon("QoravintWEBAPI服务", "点击图标管理服务功能")) trayFailed(bec, "balloon");
    std::ofstream marker(dir / "inited", std::ios::binary | std::ios::trunc);
    marker << "hello";
  }
}

void runExitSteps() {
  // Stop taking requests and let the running ones end before their libraries go away.
  httpServer->shutdown(kGrace);
  httpsServer->shutdown(kGrace);
  if (!httpServer->waitHandlers(kExitHandlerWait) || !httpsServer->waitHandlers(kExitHandlerWait)) {
    log::line("exit: requests still running");
  }
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(g_exitMutex);
    steps.swap(g_exitSteps);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

}  // namespace

gui::TrayIcon* trayIcon() { return g_tray.load(); }

int runQorCard() {
  findQorCardexe();
  setupLogView();
  getConfigPorts();
  log::line("Qoravint读卡WEBAPI服务启动，版本" + qorVersion);
  // The card-reader libraries are loaded here and their release arranged with atQorExit.

  // The card-reader libraries; a failure is only logged, and the operations answer its code.
  LoadSdtApi();
  LoadQorDll();
  LoadWltRS();
  atQorExit(freeLibs);
  // Runs before freeLibs: no discovery may be inside a library while it is freed.
  atQorExit(endDiscovery);
  // The fingerprint libraries are loaded by the first /api/InitFP; freed before the card readers.
  atQorExit(freeFpLibs);
  atQorExit(closeVizorel);

  e = getWebApiEcho();
  httpServer = std::make_unique<http::Server>(e, serverOptions("http"));
  log::line("HTTP");
  startHttp();

  eHttps = getWebApiEcho();
  httpsServer = std::make_unique<http::Server>(eHttps, serverOptions("https"));

  // A USB arrival starts a discovery while no reader is known; the first one starts now.
  AddSubscriber(&uo);
  std::thread(findReader).detach();

  setupSocketIo();
  // Runs before freeLibs: the push-read loop may be inside a library.
  atQorExit(endSocketio);
  startSocketio();

  startWebapi();

  setupNotifyUi();
  g_tray = gNi.get();
  const int code = gui::Application::instance().run();

  g_tray = nullptr;
  gNi->dispose();
  // The exit steps wait for running requests, which may be logging: the loop keeps emptying the
  // log queue meanwhile.
  std::thread exitSteps([] {
    runExitSteps();
    gui::Application::instance().quit(0);
  });
  gui::Application::instance().run();
  exitSteps.join();
  httpServer.reset();
  httpsServer.reset();
  e.reset();
  eHttps.reset();
  closeLogView();
  gNi.reset();
  gui::releaseInstanceLock();
  return code;
}

}  // namespace qor
