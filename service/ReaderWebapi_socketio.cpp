// socket.io push reading: the socket.io server, its engine.io routes on the socket.io port, the
// page events, the push-read loop and one read cycle.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/http/upgrade.h"
#include "platform/image/image.h"
#include "platform/socketio/socketio.h"
#include "service/Log.h"
#include "service/config/settings.h"
#include "service/ReaderDll.h"
#include "service/ReaderWebapi_socketio.h"

namespace qor {

std::atomic<bool> reading{false};
std::atomic<bool> readFp{false};
std::atomic<bool> readOnce{true};

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::unique_ptr<sio::Server> server;

// Exactly one loop at a time: "startRead" sets `reading` and starts a loop only when none is
// alive; a loop decides to end under the same lock, so a stop and a start within one pause keep
// the old loop going instead of starting a second one.
std::mutex loopMutex;
std::condition_variable loopEnded;
int loopsRunning = 0;

// The one text argument of a page event; a non-text argument as its JSON.
std::string textArg(const Json& args) {
  if (args.empty()) return {};
  return args[0].is_string() ? args[0].get<std::string>() : args[0].dump();
}

void emitToRoom(const char* event, const std::string& arg) {
  if (server) server->broadcastTo("readCard", event, Json::array({arg}));
}

void onStartRead(const Json&, const sio::Socket::Ack&) {
  std::lock_guard lock(loopMutex);
  if (reading.exchange(true) || loopsRunning > 0) return;
  ++loopsRunning;
  std::thread(pushReadLoop).detach();
}

void onStopRead(const Json&, const sio::Socket::Ack&) {
  log::line("停止读卡");
  reading = false;
}

void onReadFp(const Json& args, const sio::Socket::Ack&) { readFp = textArg(args).find("true") != std::string::npos; }

void onReadOnce(const Json& args, const sio::Socket::Ack&) {
  readOnce = textArg(args).find("true") != std::string::npos;
}

void onIsReading(const Json&, const sio::Socket::Ack& ack) {
  if (ack) ack(Json::array({reading.load()}));
}

// Runs when a socket closes, whatever the reason (the page's disconnect, the transport's end,
// the ping time-out).
void onDisconnection(const std::string&) {
  reading = false;
  log::line("on disconnect");
}

void onConnection(sio::Socket& s) {
  log::line("on connection");
  s.join("readCard");
  s.on("startRead", onStartRead);
  s.on("stopRead", onStopRead);
  s.on("readFp", onReadFp);
  s.on("readOnce", onReadOnce);
  s.on("isReading", onIsReading);
  s.onDisconnect(onDisconnection);
}

void onSocketError(sio::Socket&, const std::string& error) {
  log::line("error: " + error);
  reading = false;
}

void allowOrigin(http::Context& c) {
  c.setHeader("Access-Control-Allow-Origin", c.header("Origin"));
  c.setHeader("Access-Control-Allow-Credentials", "true");
}

}  // namespace

Routes socketIoRoutes() {
  const sio::Endpoint engine = server->endpoint();
  return {.prefix = {{"/socket.io/",
                      [request = engine.request](http::Context& c) {
                        allowOrigin(c);
                        request(c);
                      },
                      http::Run::Inline}},
          .upgrade = {
              {"/socket.io/", [upgrade = engine.upgrade](http::Context& c, std::unique_ptr<http::UpgradedStream> up) {
                 allowOrigin(c);
                 upgrade(c, std::move(up));
               }}}};
}

ReadCardResult readcard(bool readfp) {
  const int port = m_iPort.load();
  if (OpenPort(port) != 0x90) {
    ClosePort(port);
    return {std::nullopt, "打开端口错误"};
  }
  const int found = StartFindIDCard(port);
  if (readOnce && found != 0 && found != 0x9f) {
    ClosePort(port);
    return {};
  }
  std::this_thread::sleep_for(20ms);
  SelectIDCard(port);
  std::this_thread::sleep_for(20ms);
  const int result = readfp ? ReadBaseFpMsg(port) : ReadBaseMsg(port);
  if (result != 0x90) {
    ClosePort(port);
    return {};
  }
  const int photo = GetPhoto(100);
  RCardMsg.Code = std::string(1, '0');
  RCardMsg.RetCode = hexStatus(result) + " " + hexStatus(photo);
  RCardMsg.ErrMsg.clear();
  RCardMsg.RetMssage = GetErrorMag(0x90) + "||" + photoResultText(photo);
  ClosePort(port);
  return {json::encode(RCardMsg), std::nullopt};
}

void pushReadLoop() {
  log::line("开始读卡");
  for (;;) {
    ReadCardResult r;
    {
      std::lock_guard lock(readerMutex);
      r = readcard(readFp);
    }
    if (r.error) {
      emitToRoom("error message", *r.error);
      std::this_thread::sleep_for(500ms);
    } else if (r.json) {
      emitToRoom("card message", image::base64Encode(*r.json));
    }
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(loopMutex);
    if (!reading) {
      --loopsRunning;
      loopEnded.notify_all();
      return;
    }
  }
}

void setupSocketIo() {
  try {
    sio::Options o;
    o.errorLog = [](std::string_view text) { log::line(text); };
    server = std::make_unique<sio::Server>(o);
  } catch (const std::exception& e) {
    log::line(std::string("socket.io: ") + e.what());
    std::exit(1);
  }
  server->onConnection(onConnection);
  server->onError(onSocketError);
  log::line("Socket IO Serving at localhost:" + barePort(socketioPort));
}

void endSocketio() {
  reading = false;
  {
    std::unique_lock lock(loopMutex);
    loopEnded.wait_for(lock, 5s, [] { return loopsRunning == 0; });
  }
  server.reset();
}

std::size_t socketioSessions() { return server ? server->sessions() : 0; }

}  // namespace qor
