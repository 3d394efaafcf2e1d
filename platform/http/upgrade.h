// The connection a websocket upgrade hands over (Router::Upgrade), as Beast types, for the layer
// that runs the websocket on it.
#pragma once

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>

#include "platform/http/http.h"

namespace qor::http {

// Holds the connection's place under the server's connection cap while it lives; the server
// asks its owner to close it, through onStop, when it shuts down.
class ConnectionSlot {
 public:
  virtual ~ConnectionSlot() = default;
  // `f` runs on the connection's loop when the server stops (at once when it has stopped).
  virtual void onStop(std::function<void()> f) = 0;
};

namespace detail {
// The Date field of a reply made now ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second
// by each thread that asks; the replies written on a handed-over connection carry it too.
const std::string& httpDate();
}  // namespace detail

struct UpgradedStream {
  boost::beast::tcp_stream stream;   // on the connection's loop; no expiry set
  boost::beast::flat_buffer buffer;  // bytes read past the request
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::unique_ptr<ConnectionSlot> slot;
};

}  // namespace qor::http
