#include "platform/http/send_queue.h"

namespace qor::http::detail {

// Winsock does not tell what its send buffer still holds: a write that waits past the send
// time-out ends its connection.
std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket::native_handle_type) {
  return std::nullopt;
}

}  // namespace qor::http::detail
