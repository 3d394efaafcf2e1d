// HTTP/1.1 on a connection: requests one after another, their replies, the websocket hand-off.
#include "platform/http/http1_session.h"

namespace qor::http::detail {

void Http1Session::readRequest() {
  auto& c = conn_;
  if (c.stopping) return c.close();
  c.setStage(Conn::Stage::Idle);
  parser_.emplace(c.limits().headerLimit);
  parser_->body_limit(c.limits().bodyLimit);
  parser_->header_limit(c.limits().requestLineLimit + c.limits().headerLimit);
  if (firstRequest_ || buffer_.size() > 0) return readHeader();
  // A large request (a long URL, a body) grew the buffer: a keep-alive connection does not keep it.
  if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
  // Keep-alive: nothing in progress until the next request's first byte.
  c.tcp().expires_after(c.limits().idleTimeout);
  c.withStream([&](auto& s) {
    s.async_read_some(buffer_.prepare(4096), [self = keep(), this](boost::system::error_code ec, std::size_t n) {
      buffer_.commit(n);
      if (ec || self->closed) return self->close();
      readHeader();
    });
  });
}

void Http1Session::readHeader() {
  // A request mostly arrives whole in one read: its header parsed from what is there, without
  // another round through the event loop and the time-out.
  if (buffer_.size() > 0) {
    boost::system::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return onHeader(ec);
  }
  conn_.tcp().expires_after(conn_.limits().headerTimeout);
  conn_.withStream([&](auto& s) {
    bhttp::async_read_header(s, buffer_, *parser_,
                             [self = keep(), this](boost::system::error_code ec, std::size_t) { onHeader(ec); });
  });
}

void Http1Session::onHeader(boost::system::error_code ec) {
  auto& c = conn_;
  if (c.closed) return c.close();
  if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) return refuse(ec);
  if (isTimeout(ec)) {
    c.sh.state->headerLog.write(c.sh.options->errorLog, c.name() + ": request headers from " + c.peer +
                                                            " not complete within " +
                                                            durationText(c.limits().headerTimeout) + "; closed");
  }
  if (ec) return c.close();  // peer closed, time-out, shutdown, or a malformed request
  if (parser_->get().target().size() > c.limits().requestLineLimit) return refuse(bhttp::error::header_limit);
  if (parser_->is_done()) return onRequest();
  c.setStage(Conn::Stage::Receiving);  // through its headers, not running until its body is in
  c.tcp().expires_after(c.limits().bodyTimeout);
  // A client that asks first (curl does for larger bodies) gets the go-ahead at once.
  if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    c.tcp().expires_after(c.limits().sendTimeout);
    c.withStream([&](auto& s) {
      bhttp::async_write(s, *go, [self = keep(), this, go](boost::system::error_code e, std::size_t) {
        if (e || self->closed) return self->close();
        readBody();
      });
    });
    return;
  }
  readBody();
}

// The body piece by piece, so that the acceptor sees when the peer was last heard from; the body
// time-out set at the end of the headers covers all of it.
void Http1Session::readBody() {
  conn_.withStream([&](auto& s) {
    bhttp::async_read_some(s, buffer_, *parser_, [self = keep(), this](boost::system::error_code ec, std::size_t) {
      if (ec || self->closed || parser_->is_done()) return onBody(ec);
      self->heard();
      readBody();
    });
  });
}

void Http1Session::onBody(boost::system::error_code ec) {
  auto& c = conn_;
  if (c.closed) return c.close();
  if (ec == bhttp::error::body_limit) return refuse(ec);
  if (isTimeout(ec)) {
    c.sh.state->bodyLog.write(c.sh.options->errorLog, c.name() + ": request body from " + c.peer +
                                                          " not complete within " +
                                                          durationText(c.limits().bodyTimeout) + "; closed");
  }
  if (ec) return c.close();
  onRequest();
}

void Http1Session::refuse(boost::system::error_code ec) {
  const bool body = ec == bhttp::error::body_limit;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
      body ? bhttp::status::payload_too_large : bhttp::status::request_header_fields_too_large, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->body() = body ? "Request Entity Too Large" : "Request Header Fields Too Large";
  res->set(bhttp::field::date, httpDate());
  res->keep_alive(false);
  res->prepare_payload();
  busy_ = true;
  conn_.setStage(Conn::Stage::Running);
  conn_.tcp().expires_after(conn_.limits().sendTimeout);
  conn_.withStream([&](auto& s) {
    bhttp::async_write(s, *res, [self = keep(), this, res](boost::system::error_code ec, std::size_t) {
      busy_ = false;
      if (ec) return self->close();
      drainThenClose();
    });
  });
}

// The peer may still be sending what it announced (a body over the limit): a close with its
// bytes unread resets the connection, and the reset can destroy the refusal before the peer has
// read it. So only the sending side is closed, and what comes is dropped until the peer closes,
// for the body time-out at most. Holding nothing, the connection may make room meanwhile.
void Http1Session::drainThenClose() {
  auto& c = conn_;
  if (c.closed || c.stopping) return c.close();
  boost::system::error_code ec;
  c.tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return c.close();
  c.setStage(Conn::Stage::Idle);
  c.tcp().expires_after(c.limits().bodyTimeout);
  drain_.resize(16 * 1024);
  drainSome();
}

void Http1Session::drainSome() {
  conn_.tcp().async_read_some(asio::buffer(drain_), [self = keep(), this](boost::system::error_code ec, std::size_t) {
    if (ec || conn_.closed || conn_.stopping) return conn_.close();
    drainSome();
  });
}

void Http1Session::onRequest() {
  auto& conn = conn_;
  conn.setStage(Conn::Stage::Running);
  conn.tcp().expires_never();
  busy_ = true;
  replying_ = false;
  firstRequest_ = false;
  auto& req = parser_->get();
  Headers headers;
  for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  exchange_ = conn.makeResponder([](Conn& self, Reply r) {
    if (self.http1) self.http1->onHandled(std::move(r));
  });
  auto c = std::make_shared<Context>(std::string(req.method_string()), std::string(req.target()), std::move(req.body()),
                                     std::move(headers), exchange_);
  if (!conn.tls && beast::websocket::is_upgrade(req)) {
    if (const auto* h = conn.sh.router->upgradeFor(c->path())) {
      busy_ = false;
      exchange_.reset();
      auto up = std::unique_ptr<UpgradedStream>(
          new UpgradedStream{std::move(*conn.plain), std::move(buffer_), parser_->release(), nullptr});
      parser_.reset();
      return conn.handOver(*h, *c, std::move(up));
    }
  }
  if (!conn.route(c)) {
    exchange_->send(503, {{"Content-Type", "text/plain; charset=utf-8"}}, "Service Unavailable");
  }
  if (busy_ && !replying_) watchPeer();
}

void Http1Session::watchPeer() {
  conn_.tcp().socket().async_wait(tcp::socket::wait_read, [self = keep(), this](boost::system::error_code ec) {
    if (ec || self->closed || !busy_ || replying_) return;
    auto& socket = self->tcp().socket();
    char probe;
    boost::system::error_code e;
    socket.non_blocking(true, e);
    const auto n = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, e);
    if (e == asio::error::would_block || e == asio::error::try_again || e == asio::error::interrupted) {
      return watchPeer();  // woken without anything to read
    }
    if (e || n == 0) self->close();
  });
}

void Http1Session::onHandled(Reply r) {
  auto& c = conn_;
  if (c.closed) {
    busy_ = false;
    return c.close();
  }
  if (!busy_ || replying_) return;
  replying_ = true;
  exchange_.reset();
  boost::system::error_code ignored;
  c.tcp().socket().cancel(ignored);  // ends the watch for the peer
  const auto& req = parser_->get();
  // The body is sent from where the reply holds it (a file's content is shared), not copied.
  auto res = std::make_shared<bhttp::response<bhttp::span_body<const char>>>(static_cast<bhttp::status>(r.status),
                                                                             req.version());
  for (const auto& [k, v] : r.headers) res->insert(k, v);
  if (res->find(bhttp::field::date) == res->end()) res->set(bhttp::field::date, httpDate());
  Body body = std::move(r.body);
  if (body) res->body() = {body->data(), body->size()};
  const bool keepAlive = req.keep_alive() && !c.stopping && !c.sh.listener->stopping;
  res->keep_alive(keepAlive);
  res->prepare_payload();
  if (req.method() == bhttp::verb::head) {
    // GET's header, its Content-Length included, without the content: Beast writes the body it
    // is given (none here) whatever the field says, so the next reply follows the header.
    res->body() = {};
    body.reset();
  }
  c.tcp().expires_after(c.limits().sendTimeout);
  c.withStream([&](auto& s) {
    bhttp::async_write(s, *res, [self = keep(), this, res, body, keepAlive](boost::system::error_code ec, std::size_t) {
      busy_ = false;
      if (ec || !keepAlive || self->closed) return self->close();
      readRequest();
    });
  });
}

namespace {

// Holds an upgraded connection's place in `sessions` until the websocket is done with it.
class Slot : public ConnectionSlot {
 public:
  explicit Slot(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Slot() override {
    asio::post(conn_->ex, [conn = conn_] {
      conn->upgraded.reset();
      conn->closed = true;
      conn->close();
    });
  }
  void onStop(std::function<void()> f) override {
    asio::dispatch(conn_->ex, [conn = conn_, f = std::move(f)]() mutable {
      if (conn->stopping) return f();
      if (conn->upgraded) conn->upgraded->onStop = std::move(f);
    });
  }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

void Conn::handOver(const UpgradeHandler& h, Context& c, std::unique_ptr<UpgradedStream> up) {
  upgraded = std::make_unique<UpgradedState>();
  setStage(Stage::Running);
  plain.reset();
  up->slot = std::make_unique<Slot>(shared_from_this());
  try {
    h(c, std::move(up));
  } catch (const std::exception& e) {
    logError(*sh.options, name() + ": upgrade of " + c.path() + " failed: " + e.what());
  }
}

}  // namespace qor::http::detail
