// The long-polling transport of one session (polling.h): its outbox, its held poll and the
// framing of a poll's reply and of a post's body.
#include "platform/socketio/polling.h"

#include <algorithm>
#include <utility>

namespace qor::sio::detail {

// The packet is kept even when it crosses the cap; closing the session is left to the caller. Each
// packet costs its bytes plus 64, so with a cap of 1000, fifteen empty packets (960) pass and the
// sixteenth (1024) returns false.
bool Polling::queue(const Outgoing& p, std::size_t cap) {
  outbox_.push_back(p);
  queued_ += cost(p);
  return queued_ <= cap;
}

std::deque<Outgoing> Polling::takeOutbox() {
  queued_ = 0;
  return std::exchange(outbox_, {});
}

namespace {
http::Body body(std::string text) { return std::make_shared<const std::string>(std::move(text)); }
}  // namespace

Polling::Payload Polling::payload(const std::string& j, const std::vector<Outgoing>& packets) const {
  const bool anyBinary =
      std::any_of(packets.begin(), packets.end(), [](const Outgoing& p) { return p->packet.binary; });
  // For JSONP, or a binary-capable client with any binary packet, the reply is encoded fresh and
  // not shared; JSONP wins even when packets are binary.
  if (!j.empty() || (supportsBinary_ && anyBinary)) {
    std::vector<EioPacket> copies;
    for (const auto& p : packets) copies.push_back(p->packet);
    if (!j.empty()) return {"text/javascript; charset=UTF-8", body(jsonpWrap(j, encodeTextPayload(copies)))};
    return {"application/octet-stream", body(encodeBinaryPayload(copies))};
  }
  // The common case, one broadcast packet: every page's reply is the same shared bytes.
  if (packets.size() == 1) return {"text/plain; charset=UTF-8", packets.front()->textEntry()};
  std::string text;
  // A text payload is only its entries laid end to end, so the cached per-packet entries are
  // reused.
  for (const auto& p : packets) text += *p->textEntry();
  return {"text/plain; charset=UTF-8", body(std::move(text))};
}

std::optional<std::vector<Outgoing>> Polling::ready(Idle idle) {
  std::vector<Outgoing> packets;
  if (!outbox_.empty()) {
    packets.assign(outbox_.begin(), outbox_.end());
    outbox_.clear();
    queued_ = 0;
  } else if (idle == Idle::Close) {
    packets.push_back(outgoing({EioType::Close, false, {}}));
  } else if (idle == Idle::Noop) {
    packets.push_back(outgoing({EioType::Noop, false, {}}));
  } else {
    return std::nullopt;
  }
  return packets;
}

bool Polling::poll(http::Context& c, const std::string& j, Idle idle, std::shared_ptr<http::Responder>& held) {
  // A second poll while one is held gets no answer here; the caller chooses the reply.
  if (held_) return false;
  if (auto packets = ready(idle)) {
    Payload p = payload(j, *packets);
    c.shared(200, p.type, std::move(p.body));
    return true;
  }
  // The headers and JSONP index are kept so the later answer is framed as this request would have
  // been.
  held = held_ = c.defer();
  heldHeaders_ = c.responseHeaders();
  heldJ_ = j;
  return true;
}

std::optional<Polling::Answer> Polling::answer(Idle idle) {
  if (!held_) return std::nullopt;
  auto packets = ready(idle);
  if (!packets) return std::nullopt;
  Payload p = payload(heldJ_, *packets);
  // Moving held_ out makes holding() false.
  Answer a{std::move(held_), std::move(heldHeaders_), std::move(p.body)};
  heldHeaders_.clear();
  a.headers.emplace_back("Content-Type", std::move(p.type));
  return a;
}

bool Polling::dropped(const std::shared_ptr<http::Responder>& r) {
  // It compares by identity, so a cancel that arrives after a newer poll was held leaves the newer
  // one alone.
  if (held_ != r) return false;
  held_.reset();
  return true;
}

bool Polling::beginPost() {
  if (posting_) return false;
  // This stays set until endPost; if endPost is skipped, every later post is refused.
  posting_ = true;
  return true;
}

std::optional<std::vector<EioPacket>> Polling::decodePost(const http::Context& c, const std::string& j) {
  if (!j.empty()) {
    if (auto text = jsonpPayload(c.body())) return decodeTextPayload(*text);
    return std::nullopt;
  }
  if (c.header("Content-Type").starts_with("application/octet-stream")) return decodeBinaryPayload(c.body());
  return decodeTextPayload(c.body());
}

}  // namespace qor::sio::detail
