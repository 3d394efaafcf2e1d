// A listen address as the configuration gives it ("127.0.0.1:8989", "localhost:8989", ":8989",
// "[::1]:8989"), shared by the service's listeners. "localhost" is loopback, an empty host every
// interface; other hosts must be numeric.
#pragma once

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace qor::http {

// Fills `ep`, or says in `why` what is wrong and returns false.
bool parseAddress(std::string_view address, boost::asio::ip::tcp::endpoint& ep, std::string& why);

}  // namespace qor::http
