/*
 * On Linux, asks the kernel through SIOCOUTQ how many bytes are still queued on the socket; on
 * other systems, or when the call fails, gives nothing.
 */
#include "platform/http/send_queue.h"

#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace qor::http::detail {

std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket::native_handle_type socket) {
#if defined(__linux__)
  int n = 0;
  if (::ioctl(socket, SIOCOUTQ, &n) == 0 && n >= 0) return static_cast<std::size_t>(n);
#else
  (void)socket;
#endif
  return std::nullopt;
}

}  // namespace qor::http::detail
