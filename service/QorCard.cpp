#include "service/QorCard.h"

#include <chrono>
#include <cstdlib>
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
#include "service/logview.h"
#include "service/winusb.h"

namespace qor {

namespace {

constexpr auto kGrace = std::chrono::seconds(1);
// How long the exit waits for running requests before the libraries are freed.
constexpr auto kExitHandlerWait = std::chrono::seconds(5);

std::shared_ptr<http::Router> e;
std::shared_ptr<http::Router> eHttps;
std::unique_ptr<http::Server> httpServer;
std::unique_ptr<http::Server> httpsServer;

std::mutex g_exitMutex;
std::vector<std::function<void()>> g_exitSteps;

http::ServerOptions serverOptions(const char* name) {
  http::ServerOptions o;
  o.name = name;
  o.limits.bodyLimit = kMaxRequestBody;
  o.console = [](std::string_view text) { consoleLine(std::string(text)); };
  o.errorLog = [](std::string_view text) { log::line(text); };
  return o;
}

void serveHttps() {
  log::line("HTTPS");
  const fs::Path dir = appDataDirectory();
  std::string why;
  if (httpsServer->startTls(httpsServerPort, dir / "server.crt", dir / "server.key", &why)) {
    log::line(serverStartLine(why, httpsServerPort, "[Https] webapiPort"));
  }
}

// The tray's start action: reader discovery, HTTP and socket.io.
void startServices() {
  std::thread(findReader).detach();
  startHttpServer();
  startSocketio();
}

// The tray's stop action; HTTPS runs on.
void stopServices() {
  stopHttpServer();
  closeSocketio();
  reading = false;
  findingReader = false;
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

bool findQorCardexe() {
  const fs::Path lockFile = appDataDirectory() / "QorCard.lock";
  if (gui::acquireInstanceLock(lockFile) == gui::InstanceLock::HeldElsewhere) {
    gui::messageBox("提示", "服务程序已经运行");
    std::exit(1);
  }
  return false;
}

void atQorExit(std::function<void()> step) {
  std::lock_guard lock(g_exitMutex);
  g_exitSteps.push_back(std::move(step));
}

void startHttpServer() {
  std::string why;
  if (httpServer->start(serverPort, &why)) log::line(serverStartLine(why, serverPort, "[Ports] webapiPort"));
}

void stopHttpServer() { httpServer->shutdown(kGrace); }

void startWebapi() { serveHttps(); }

int runQorCard() {
  findQorCardexe();
  setupLogView();
  getConfigPorts();
  log::line("Qoravint读卡WEBAPI服务启动，版本" + qorVersion);
  // What a card read killed midway left, before any read can come.
  removePhotoLeftovers();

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
  startHttpServer();

  eHttps = getWebApiEcho();
  httpsServer = std::make_unique<http::Server>(eHttps, serverOptions("https"));

  // A USB arrival starts a discovery while no reader is known; the first one starts now. Its
  // balloons go to the tray.
  AddSubscriber(&uo);
  setBalloonSink(trayBalloon);
  std::thread(findReader).detach();

  setupSocketIo();
  // Runs before freeLibs: the push-read loop may be inside a library.
  atQorExit(endSocketio);
  startSocketio();

  startWebapi();

  setupNotifyUi({startServices, stopServices});
  const int code = gui::Application::instance().run();

  disposeNotifyUi();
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
  releaseNotifyUi();
  gui::releaseInstanceLock();
  return code;
}

}  // namespace qor
