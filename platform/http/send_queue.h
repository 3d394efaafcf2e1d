// What the kernel still holds of the bytes written to a TCP socket, for the send time-out: a
// write to a slow reader may wait long for room while the kernel keeps sending. Internal to
// qor_http.
#pragma once

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>

namespace qor::http::detail {

// The bytes written to the socket that the peer has not acknowledged yet (sent or not); nothing
// where the system does not tell.
std::optional<std::size_t> unacknowledgedBytes(boost::asio::ip::tcp::socket::native_handle_type socket);

}  // namespace qor::http::detail
