// The long-polling transport of one engine.io session: the poll held for it (a request in
// progress of the carrying server, answered when packets come, when an upgrade pauses polling or
// when the session ends), the framing of its replies (text, the binary framing of XHR2 clients,
// JSONP), the outbox of packets waiting for the next poll and the post being read. It runs under
// its session's lock (decodePost excepted); what a poll or a post means for the session (its
// end, its packets) is the engine's.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/socketio/codec.h"
#include "platform/socketio/outgoing.h"

namespace qor::sio::detail {

class Polling {
 public:
  // What a poll answers while the outbox is empty: nothing yet (it is held), the close packet
  // (the session ended), or a noop that lets the client pause for its upgrade.
  enum class Idle { Wait, Close, Noop };

  // supportsBinary: the client reads the binary framing (an XHR2 client that did not ask for b64).
  explicit Polling(bool supportsBinary) : supportsBinary_(supportsBinary) {}

  // Queues a packet for the next poll; false once more than cap bytes wait.
  bool queue(const Outgoing& p, std::size_t cap);
  // The outbox, handed over whole (to the websocket that takes the session over).
  std::deque<Outgoing> takeOutbox();
  bool holding() const { return held_ != nullptr; }

  // A poll of the session: answered at once when something waits or idle says so, else held;
  // `held` is then its responder, for the caller to watch (outside the lock) for the peer's end.
  // False, with nothing answered, when a poll is held already.
  bool poll(http::Context& c, const std::string& j, Idle idle, std::shared_ptr<http::Responder>& held);
  // The held poll's answer when there is one, sent with send() outside the lock.
  struct Answer {
    std::shared_ptr<http::Responder> to;
    http::Headers headers;
    http::Body body;
    void send() { to->send(200, std::move(headers), std::move(body)); }
  };
  std::optional<Answer> answer(Idle idle);
  // The peer of the held poll r went; false when r is no longer the one held.
  bool dropped(const std::shared_ptr<http::Responder>& r);

  // One post is read at a time: false when one is under way already.
  bool beginPost();
  void endPost() { posting_ = false; }
  // The packets of a post's body: a JSONP form's field d, the binary framing or the text
  // framing; nothing when malformed. Needs no lock.
  static std::optional<std::vector<EioPacket>> decodePost(const http::Context& c, const std::string& j);

 private:
  struct Payload {
    std::string type;
    http::Body body;
  };
  Payload payload(const std::string& j, const std::vector<Outgoing>& packets) const;
  // What a poll answers now, or nothing while it must wait; empties the outbox.
  std::optional<std::vector<Outgoing>> ready(Idle idle);

  const bool supportsBinary_;
  std::deque<Outgoing> outbox_;
  std::size_t queued_ = 0;  // the outbox's cost
  // The held poll: its reply, the headers set before it was held, its JSONP index.
  std::shared_ptr<http::Responder> held_;
  http::Headers heldHeaders_;
  std::string heldJ_;
  bool posting_ = false;
};

}  // namespace qor::sio::detail
