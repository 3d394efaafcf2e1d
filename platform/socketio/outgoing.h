// A packet on its way out to a session's transport, and what it costs while it waits there: both
// transports (polling's outbox, a websocket's queue) hold it against one cap.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/socketio/codec.h"

namespace qor::sio::detail {

// One packet on its way out; a broadcast shares one among every session it goes to, and its
// encodings are made once, by the first page that needs each, for all of them.
class OutPacket {
 public:
  explicit OutPacket(EioPacket p) : packet(std::move(p)) {}
  const EioPacket packet;

  // As a websocket frame carries it.
  const std::string& frame() const {
    std::call_once(frameOnce_, [&] { frame_ = encodePacket(packet, true); });
    return frame_;
  }
  // As a text poll carries it: "<length>:<packet>".
  const std::shared_ptr<const std::string>& textEntry() const {
    std::call_once(textOnce_, [&] { text_ = std::make_shared<const std::string>(encodeTextPayload({packet})); });
    return text_;
  }

 private:
  mutable std::once_flag frameOnce_, textOnce_;
  mutable std::string frame_;
  mutable std::shared_ptr<const std::string> text_;
};
using Outgoing = std::shared_ptr<const OutPacket>;

inline Outgoing outgoing(EioPacket p) { return std::make_shared<const OutPacket>(std::move(p)); }

// What a queued packet costs beside its bytes (its node, its counters), so that a flood of
// empty packets is bounded too.
inline constexpr std::size_t kPacketOverhead = 64;

inline std::size_t cost(const Outgoing& p) { return p->packet.data.size() + kPacketOverhead; }

}  // namespace qor::sio::detail
