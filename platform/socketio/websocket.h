// The websocket transport: one connection that an upgrade request handed over from the carrying
// server, driven asynchronously on that server's I/O thread: its stream (whose teardown reads
// what the peer still sends), the handshake's answer, the frames queued for it against the cap,
// the closing handshake and the time a peer may take over each. What its messages and its end
// mean for a session is its owner's (the engine's).
#pragma once

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/upgrade.h"
#include "platform/socketio/outgoing.h"
#include "platform/socketio/socketio.h"

namespace qor::sio::detail {

// A websocket key is 16 bytes in base64: 22 digits and the padding "==".
bool isWebsocketKey(std::string_view key);

// Writes the reply set on c on an upgrade's connection that no websocket took, then closes it.
void refuseUpgrade(std::unique_ptr<http::UpgradedStream> up, const http::Context& c,
                   std::chrono::milliseconds sendTimeout);

// A websocket's TCP stream, whose teardown (once the closing frame is out: after the closing
// handshake, or for a message over the limit) drops what the peer still sends until it closes
// its side, for a while and up to a size: a socket closed with bytes unread is reset, and the
// reset can reach the peer before the closing frame, which it then never reads.
class WsStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  explicit WsStream(boost::beast::tcp_stream&& s) : stream_(std::move(s)) {}
  executor_type get_executor() noexcept { return stream_.get_executor(); }
  boost::beast::tcp_stream& next_layer() noexcept { return stream_; }
  const boost::beast::tcp_stream& next_layer() const noexcept { return stream_; }
  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return stream_.async_read_some(b, std::forward<Handler>(h));
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return stream_.async_write_some(b, std::forward<Handler>(h));
  }

 private:
  boost::beast::tcp_stream stream_;
};

struct WsConn;
struct Session;  // the engine's

// What a websocket tells its owner, on its I/O thread.
class WsOwner {
 public:
  virtual void onWsMessage(const std::shared_ptr<WsConn>& w, std::string data, bool binary) = 0;
  virtual void onWsEnd(const std::shared_ptr<WsConn>& w, const boost::system::error_code& ec) = 0;
  // From its destructor.
  virtual void onWsGone(WsConn* w) = 0;

 protected:
  ~WsOwner() = default;
};

struct WsConn : std::enable_shared_from_this<WsConn> {
  WsConn(http::UpgradedStream& up, WsOwner& owner, const Limits& limits);
  ~WsConn();

  // Answers the upgrade request: the 101 (with cookie, when not empty) or the library's own
  // refusal (a version other than 13), both with a Date. Then `accepted` runs on the I/O thread:
  // with false when the handshake failed or the connection was closed meanwhile; with true when
  // the 101 is out, and then the connection reads its messages when it returns true, or goes
  // when it returns false.
  void accept(std::string cookie, std::function<bool(bool up)> accepted);
  // False when the packet would take the queue beyond its cap (the packet is dropped).
  bool send(Outgoing p);
  void close();
  // Ends the connection without the closing handshake, which a peer that reads nothing never takes.
  void abort();

  // Set by the owner when it accepts the connection, used on the I/O thread.
  std::shared_ptr<Session> session;  // while this is (or may become) its transport
  bool probe = false;                // opened for an upgrade, not yet the transport

 private:
  void readNext();
  void writeNext();
  void armSendTimer();

  boost::beast::websocket::stream<WsStream> ws_;
  std::unique_ptr<http::ConnectionSlot> slot_;  // the connection's place under the server's cap
  boost::beast::http::request<boost::beast::http::string_body> request_;  // the upgrade request
  WsOwner& owner_;
  const std::chrono::milliseconds sendTimeout_;
  const std::size_t maxQueued_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer sendTimer_;  // a write or close the peer does not take in time ends the socket
  std::deque<Outgoing> queue_;
  std::atomic<std::size_t> queued_{0};  // the cost of what is queued and being written
  bool writing_ = false;
  bool closing_ = false;
  bool accepted_ = false;  // the 101 is out: from here a close is the closing handshake
};

}  // namespace qor::sio::detail
