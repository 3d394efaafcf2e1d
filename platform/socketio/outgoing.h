// A packet on its way out to a session's transport, and what it costs while it waits there: both
// transports (polling's outbox, a websocket's queue) hold it against one cap.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/socketio/codec.h"

namespace qor::sio::detail {

// One packet on its way out; a broadcast shares one among every session it goes to.
using Outgoing = std::shared_ptr<const EioPacket>;

// What a queued packet costs beside its bytes (its node, its counters), so that a flood of
// empty packets is bounded too.
inline constexpr std::size_t kPacketOverhead = 64;

inline std::size_t cost(const Outgoing& p) { return p->data.size() + kPacketOverhead; }

}  // namespace qor::sio::detail
