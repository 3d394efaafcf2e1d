// The frame every /api/ handler follows: the reader lock, the parameters and the reply forms.
#include "service/ReaderWebapi.h"

#include <algorithm>

#include "service/platform/JsonIE.h"

namespace qor {

FifoMutex readerMutex;

// Takes a place in the FIFO line, then lets a cancelled request give that place up while lock()
// blocks. The cancel hook is cleared once lock() returns, so a later disconnect cannot touch a
// place already used.
std::unique_lock<FifoMutex> lockReader(const http::Context& c) {
  const auto place = readerMutex.place();
  const auto& responder = c.responder();
  // Runs at once when the peer has gone already.
  if (responder) responder->onCancel([place] { place->giveUp(); });
  const bool got = readerMutex.lock(*place);
  if (responder) responder->onCancel(nullptr);
  // An empty unique_lock owns nothing and tests false, which handlers take as the signal to
  // return.
  if (!got) return {};
  // Uses adopt_lock because lock() has already acquired the mutex; the returned lock releases it
  // when the handler ends.
  return std::unique_lock<FifoMutex>(readerMutex, std::adopt_lock);
}

std::array<std::uint8_t, 92160> imgUint8Buf{};

void convertBytes2Uint8s(const std::uint8_t* bytes, std::size_t count) {
  // Bytes past count keep their earlier contents.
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
    // ie is dropped as well, so the reply is plain application/json.
    p.ie.clear();
  }
  if (p.callback.empty()) c.addHeader("Access-Control-Allow-Headers", "Content-Type");
  // Provisional only: returnJson sets the final type for the chosen reply form.
  c.setHeader("Content-Type", p.ie == "1" ? "text/html;charset=utf-8" : "application/json");
  return p;
}

void returnJson(const std::string& callback, const std::string& ie, http::Context& c, std::string json) {
  c.setHeader("X-Content-Type-Options", "nosniff");
  if (!callback.empty()) {
    std::string body;
    // Three extra bytes for "(", ")" and ";"; callback f with json {"a":1} gives f({"a":1});
    body.reserve(callback.size() + json.size() + 3);
    body.append(callback).append("(").append(json).append(");");
    c.blob(200, "application/javascript; charset=utf-8", std::move(body));
  } else if (ie == "1") {
    JSONBlobIE(c, 200, std::move(json));
  } else {
    c.blob(200, "application/json; charset=utf-8", std::move(json));
  }
}

void addRoutes(http::Router& r, const Routes& part) {
  for (const auto& route : part.get) r.GET(route.path, route.handler, route.run);
  for (const auto& route : part.post) r.POST(route.path, route.handler, route.run);
  for (const auto& route : part.prefix) r.Prefix(route.path, route.handler, route.run);
  for (const auto& route : part.upgrade) r.Upgrade(route.path, route.handler);
}

}  // namespace qor
