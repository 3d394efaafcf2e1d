#include "service/ReaderWebapi.h"

#include <algorithm>

#include "service/FaceMatch.h"
#include "service/Messages.h"
#include "service/Version.h"
#include "service/platform/JsonIE.h"

namespace qor {

FifoMutex readerMutex;

std::unique_lock<FifoMutex> lockReader(const http::Context& c) {
  const auto place = readerMutex.place();
  const auto& responder = c.responder();
  // Runs at once when the peer has gone already.
  if (responder) responder->onCancel([place] { place->giveUp(); });
  const bool got = readerMutex.lock(*place);
  if (responder) responder->onCancel(nullptr);
  if (!got) return {};
  return std::unique_lock<FifoMutex>(readerMutex, std::adopt_lock);
}

std::array<std::uint8_t, 92160> imgUint8Buf{};

void convertBytes2Uint8s(const std::uint8_t* bytes, std::size_t count) {
  std::copy_n(bytes, std::min(count, imgUint8Buf.size()), imgUint8Buf.begin());
}

bool isCallbackName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  for (const char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '$' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

WebParams parseParam(http::Context& c) {
  c.setHeader("Access-Control-Allow-Origin", "*");
  WebParams p;
  p.callback = c.query("callback");
  p.ie = c.query("ie");
  if (!p.callback.empty() && !isCallbackName(p.callback)) {
    // Not a name: answer plain JSON rather than echo it as script.
    p.callback.clear();
    p.ie.clear();
  }
  if (p.callback.empty()) c.addHeader("Access-Control-Allow-Headers", "Content-Type");
  c.setHeader("Content-Type", p.ie == "1" ? "text/html;charset=utf-8" : "application/json");
  return p;
}

void returnJson(const std::string& callback, const std::string& ie, http::Context& c, std::string json) {
  c.setHeader("X-Content-Type-Options", "nosniff");
  if (!callback.empty()) {
    std::string body;
    body.reserve(callback.size() + json.size() + 3);
    body.append(callback).append("(").append(json).append(");");
    c.blob(200, "application/javascript; charset=utf-8", std::move(body));
  } else if (ie == "1") {
    JSONBlobIE(c, 200, std::move(json));
  } else {
    c.blob(200, "application/json; charset=utf-8", std::move(json));
  }
}

void GetQorVersion(http::Context& c) {
  auto [callback, ie] = parseParam(c);
  RetMsg msg;
  msg.RetCode = "0";
  msg.RetMssage = qorVersion;
  returnWebCall(callback, ie, c, msg);
}

std::shared_ptr<http::Router> getWebApiEcho() {
  auto r = std::make_shared<http::Router>();

  // The GET routes. Routes that never wait for the reader run on their connection's own thread.
  const ApiRoute gets[] = {
      {"/api/ReadMsg", QorReadMsg},                        //
      {"/api/GetImage", getImage, http::Run::Inline},      //
      {"/api/SetPort", QorSetPort},                        //
      {"/api/GetSAMID", QorGetSAMID},                      //
      {"/api/GetSAMStatus", QorGetSAMStatus},              //
      {"/api/M1Reset", M1Reset},                           //
      {"/api/M1AuthenKey", M1AuthenKey},                   //
      {"/api/M1ReadBlock", M1ReadBlock},                   //
      {"/api/M1WriteBlock", M1WriteBlock},                 //
      {"/api/M1Halt", M1Halt},                             //
      {"/api/Version", GetQorVersion, http::Run::Inline},  //
      {"/api/InitFP", InitFP},                             //
      {"/api/GetFPData", GetFPData},                       //
      {"/api/GetFPMatch", Fp_match},                       //
      {"/api/CloseFP", CloseFP},                           //
      {"/api/Beep", Beep},                                 //
      {"/api/playSound", QorPlaySound},                    //
  };
  for (const auto& route : gets) {
    r->GET(route.path, route.handler, route.run);
  }
  // The face program's routes come from its module.
  const ApiRoutes face = faceRoutes();
  for (const auto& route : face.get) {
    r->GET(route.path, route.handler, route.run);
  }
  for (const auto& route : face.post) {
    r->POST(route.path, route.handler, route.run);
  }

  r->File("/", fs::Path("vue/QorCardFrontEnd/dist/index.html"));
  r->Static("/static", fs::Path("vue/QorCardFrontEnd/dist/static"));
  return r;
}

}  // namespace qor
