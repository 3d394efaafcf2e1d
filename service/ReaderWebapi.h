// The HTTP API of QorCard: the frame every /api/ handler follows, the rows of a route table and
// the route modules' parts of it.
// A handler is `void Name(http::Context& c)`:
//   auto [callback, ie] = parseParam(c);
//   ... read the handler's own query parameters, take readerMutex where needed ...
//   returnWebCall(callback, ie, c, record);
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/json/json.h"
#include "service/FifoMutex.h"

namespace qor {

// The one process-wide lock of every reader, fingerprint and face request and push-read cycle,
// taken in the order they asked for it.
extern FifoMutex readerMutex;

// Takes readerMutex for the request; not owned when the request's peer went while it waited (it
// then leaves the line at once), and the handler then returns without touching the reader.
std::unique_lock<FifoMutex> lockReader(const http::Context& c);

// Pixel store of the last captured fingerprint picture (256 x 360, 8-bit grey); written only
// while readerMutex is held.
extern std::array<std::uint8_t, 92160> imgUint8Buf;

// Copies a captured image into imgUint8Buf from its start; never more than the store holds.
void convertBytes2Uint8s(const std::uint8_t* bytes, std::size_t count);

struct WebParams {
  std::string callback;  // a usable JSONP callback name, or empty
  std::string ie;
};

// A JSONP callback must be a script name path: letters, digits, "_", "$" and ".", at most 128
// characters, not starting with a digit. Anything else would be echoed into a script.
bool isCallbackName(std::string_view name);

// Sets the CORS and provisional type headers and reads "callback" and "ie". A callback that is
// not a usable name gives the plain JSON reply.
WebParams parseParam(http::Context& c);

// Writes the encoded record in the reply form chosen by callback and ie, always status 200.
void returnJson(const std::string& callback, const std::string& ie, http::Context& c, std::string json);

template <typename Record>
void returnWebCall(const std::string& callback, const std::string& ie, http::Context& c, const Record& record) {
  returnJson(callback, ie, c, json::encode(record));
}

// A row of a port's route table: a path, its handler and where it runs.
struct Route {
  const char* path;
  http::Handler handler;
  http::Run run = http::Run::Pool;
};
// A websocket hand-over: the path and every path below it.
struct UpgradeRoute {
  const char* path;
  http::UpgradeHandler handler;
};
// A module's part of a port's route table, by kind. Each module hands up its part and the
// start-up composes a port's router from them (QorCard.cpp).
struct Routes {
  std::vector<Route> get{};
  std::vector<Route> post{};
  std::vector<Route> prefix{};  // every method of the path and every path below it
  std::vector<UpgradeRoute> upgrade{};
};
// Hangs every row of part on r.
void addRoutes(http::Router& r, const Routes& part);

// The card read routes: /api/ReadMsg, /api/GetImage, /api/SetPort.
Routes cardRoutes();
// A status as "0x%x"; a negative one as "0x-" and the digits of its magnitude.
std::string hexStatus(int v);

// The security module, M1 card, buzzer and voice routes: /api/GetSAMID, /api/GetSAMStatus,
// /api/M1Reset, /api/M1AuthenKey, /api/M1ReadBlock, /api/M1WriteBlock, /api/M1Halt, /api/Beep,
// /api/playSound.
Routes deviceRoutes();

// The version and fingerprint routes: /api/Version, /api/InitFP, /api/GetFPData,
// /api/GetFPMatch, /api/CloseFP. Every fingerprint library call runs on the fingerprint worker
// thread (service/Orminth_Dll.h).
Routes fpRoutes();
// Milliseconds between capture attempts (100).
extern int waitTimeInterval;
// "threshold" as a 32-bit float; 0.6 when missing or not a number.
float thresholdParam(std::string_view text);

// A decimal int parameter (optional sign, 32 bits) when it lies in lo..hi, else the fallback.
int intInRange(std::string_view s, int lo, int hi, int fallback);

}  // namespace qor
