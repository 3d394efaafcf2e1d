// The websocket transport (websocket.h): the handshake, the send queue and its time-out, the
// closing handshake with the teardown that reads what the peer still sends, and the refusal of an
// upgrade that no websocket takes.
#include "platform/socketio/websocket.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cctype>

namespace qor::sio::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long, and how much, the end of a websocket reads of what its peer still sends.
constexpr std::chrono::seconds kDrainTime{2};
constexpr std::size_t kDrainBytes = 16 * 1024 * 1024;

struct DrainOp {
  beast::tcp_stream& stream;
  std::unique_ptr<std::array<char, 16 * 1024>> buffer = std::make_unique<std::array<char, 16 * 1024>>();
  std::size_t drained = 0;

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    drained += n;
    if (!ec && drained < kDrainBytes) return stream.async_read_some(asio::buffer(*buffer), std::move(self));
    stream.close();  // the peer's end, a time-out, or enough read
    self.complete({});
  }
};

}  // namespace

// Found by the websocket stream for its next layer (argument-dependent lookup).
template <typename Handler>
void async_teardown(beast::role_type role, WsStream& s, Handler&& handler) {
  auto& stream = s.next_layer();
  boost::system::error_code ignored;
  if (role == beast::role_type::server) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  asio::async_compose<Handler, void(boost::system::error_code)>(DrainOp{stream}, handler, stream);
}

bool isWebsocketKey(std::string_view key) {
  const auto digit = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/'; };
  return key.size() == 24 && key.ends_with("==") && std::all_of(key.begin(), key.end() - 2, digit);
}

void refuseUpgrade(std::unique_ptr<http::UpgradedStream> up, const http::Context& c,
                   std::chrono::milliseconds sendTimeout) {
  struct Refusal {
    std::shared_ptr<http::UpgradedStream> up;
    bhttp::response<bhttp::string_body> res;
  };
  auto r = std::make_shared<Refusal>(Refusal{std::move(up), {}});
  r->res.result(static_cast<unsigned>(c.status()));
  r->res.version(r->up->request.version());
  for (const auto& [k, v] : c.responseHeaders()) r->res.insert(k, v);
  if (r->res.find(bhttp::field::date) == r->res.end()) r->res.set(bhttp::field::date, http::detail::httpDate());
  r->res.body() = c.responseBody();
  r->res.keep_alive(false);
  r->res.prepare_payload();
  r->up->stream.expires_after(sendTimeout);
  bhttp::async_write(r->up->stream, r->res, [r](const boost::system::error_code&, std::size_t) {
    boost::system::error_code ignored;
    r->up->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    r->up->stream.close();
  });
}

WsConn::WsConn(http::UpgradedStream& up, WsOwner& owner, const Limits& limits)
    : ws_(std::move(up.stream)),
      slot_(std::move(up.slot)),
      request_(std::move(up.request)),
      owner_(owner),
      sendTimeout_(limits.sendTimeout),
      maxQueued_(limits.maxQueued),
      sendTimer_(ws_.get_executor()) {
  ws_.read_message_max(limits.payloadLimit);
}

WsConn::~WsConn() { owner_.onWsGone(this); }

void WsConn::accept(std::string cookie, std::function<bool(bool)> accepted) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = sendTimeout_;
  t.idle_timeout = websocket::stream_base::none();  // the ping time-out watches the peer
  t.keep_alive_pings = false;
  ws_.set_option(t);
  // On the 101 and on the library's own refusals alike.
  ws_.set_option(websocket::stream_base::decorator([cookie = std::move(cookie)](websocket::response_type& res) {
    res.set(bhttp::field::date, http::detail::httpDate());
    if (!cookie.empty()) res.set(bhttp::field::set_cookie, cookie);
  }));
  ws_.async_accept(request_,
                   [self = shared_from_this(), accepted = std::move(accepted)](const boost::system::error_code& ec) {
                     // The session may have ended while the 101 went out (the reaper, the server's end): the
                     // connection then closes with this handler.
                     const bool up = !ec && !self->closing_;
                     if (!accepted(up) || !up) return;
                     self->accepted_ = true;
                     self->readNext();
                   });
}

bool WsConn::send(Outgoing p) {
  const std::size_t c = cost(p);
  if (queued_.fetch_add(c) + c > maxQueued_) {
    queued_ -= c;
    return false;
  }
  asio::post(ws_.get_executor(), [self = shared_from_this(), p = std::move(p), c]() mutable {
    if (self->closing_) {
      self->queued_ -= c;
      return;
    }
    self->queue_.push_back(std::move(p));
    if (!self->writing_) self->writeNext();
  });
  return true;
}

// Every write and the closing handshake must be taken by the peer within the send time-out.
void WsConn::armSendTimer() {
  sendTimer_.expires_after(sendTimeout_);
  sendTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    beast::get_lowest_layer(self->ws_).close();
  });
}

void WsConn::writeNext() {
  if (queue_.empty()) {
    writing_ = false;
    if (closing_) {
      armSendTimer();
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](const boost::system::error_code&) { self->sendTimer_.cancel(); });
    }
    return;
  }
  writing_ = true;
  ws_.binary(queue_.front()->packet.binary);
  armSendTimer();
  // The front stays queued until written: it holds the frame's shared bytes.
  ws_.async_write(asio::buffer(queue_.front()->frame()),
                  [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                    self->sendTimer_.cancel();
                    self->queued_ -= cost(self->queue_.front());
                    self->queue_.pop_front();
                    if (ec) {
                      for (const auto& p : self->queue_) self->queued_ -= cost(p);
                      self->queue_.clear();
                      self->writing_ = false;
                      return;
                    }
                    self->writeNext();
                  });
}

void WsConn::close() {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self] {
    if (self->closing_) return;
    self->closing_ = true;
    self->session.reset();
    if (!self->accepted_) return;  // the accept under way sees `closing_` and lets the connection go
    if (!self->writing_) {
      self->armSendTimer();
      self->ws_.async_close(websocket::close_code::normal,
                            [self](const boost::system::error_code&) { self->sendTimer_.cancel(); });
    }
  });
}

void WsConn::abort() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    self->session.reset();
    beast::get_lowest_layer(self->ws_).close();
  });
}

void WsConn::readNext() {
  ws_.async_read(buffer_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      self->owner_.onWsEnd(self, ec);
      return;
    }
    std::string data = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    self->owner_.onWsMessage(self, std::move(data), !self->ws_.got_text());
    self->readNext();
  });
}

}  // namespace qor::sio::detail
