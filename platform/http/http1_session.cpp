// HTTP/1.1 on a connection: requests one after another, their replies, the websocket hand-off.
#include "platform/http/connection.h"

namespace qor::http::detail {

void Conn::readRequest() {
  if (stopping) return close();
  setStage(Stage::Idle);
  parser.emplace();
  parser->body_limit(sh.options->bodyLimit);
  parser->header_limit(kRequestLineLimit + kHeaderLimit);
  if (firstRequest || buffer.size() > 0) return readHeader();
  // A large request (a long URL, a body) grew the buffer: a keep-alive connection does not keep it.
  if (buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
  // Keep-alive: nothing in progress until the next request's first byte.
  tcp().expires_after(limits().idleTimeout);
  withStream([&](auto& s) {
    s.async_read_some(buffer.prepare(4096), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      self->buffer.commit(n);
      if (ec || self->closed) return self->close();
      self->readHeader();
    });
  });
}

void Conn::readHeader() {
  // A request mostly arrives whole in one read: its header parsed from what is there, without
  // another round through the event loop and the time-out.
  if (buffer.size() > 0) {
    boost::system::error_code ec;
    buffer.consume(parser->put(buffer.data(), ec));
    if (ec != bhttp::error::need_more && (ec || parser->is_header_done())) return onHeader(ec);
  }
  tcp().expires_after(limits().headerTimeout);
  withStream([&](auto& s) {
    bhttp::async_read_header(
        s, buffer, *parser,
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onHeader(ec); });
  });
}

void Conn::onHeader(boost::system::error_code ec) {
  if (closed) return close();
  if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) return refuse(ec);
  if (isTimeout(ec)) {
    sh.state->headerLog.write(sh.options->errorLog, name() + ": request headers from " + peer +
                                                        " not complete within " + durationText(limits().headerTimeout) +
                                                        "; closed");
  }
  if (ec) return close();  // peer closed, time-out, shutdown, or a malformed request
  if (parser->get().target().size() > kRequestLineLimit) return refuse(bhttp::error::header_limit);
  if (parser->is_done()) return onRequest();
  setStage(Stage::Receiving);  // through its headers, not running until its body is in
  tcp().expires_after(limits().bodyTimeout);
  // A client that asks first (curl does for larger bodies) gets the go-ahead at once.
  if (beast::iequals(parser->get()[bhttp::field::expect], "100-continue")) {
    auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    tcp().expires_after(limits().sendTimeout);
    withStream([&](auto& s) {
      bhttp::async_write(s, *go, [self = shared_from_this(), go](boost::system::error_code e, std::size_t) {
        if (e || self->closed) return self->close();
        self->readBody();
      });
    });
    return;
  }
  readBody();
}

// The body piece by piece, so that the acceptor sees when the peer was last heard from; the body
// time-out set at the end of the headers covers all of it.
void Conn::readBody() {
  withStream([&](auto& s) {
    bhttp::async_read_some(s, buffer, *parser, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec || self->closed || self->parser->is_done()) return self->onBody(ec);
      self->heard();
      self->readBody();
    });
  });
}

void Conn::onBody(boost::system::error_code ec) {
  if (closed) return close();
  if (ec == bhttp::error::body_limit) return refuse(ec);
  if (isTimeout(ec)) {
    sh.state->bodyLog.write(sh.options->errorLog, name() + ": request body from " + peer + " not complete within " +
                                                      durationText(limits().bodyTimeout) + "; closed");
  }
  if (ec) return close();
  onRequest();
}

void Conn::refuse(boost::system::error_code ec) {
  const bool body = ec == bhttp::error::body_limit;
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
      body ? bhttp::status::payload_too_large : bhttp::status::request_header_fields_too_large, 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->body() = body ? "Request Entity Too Large" : "Request Header Fields Too Large";
  res->set(bhttp::field::date, httpDate());
  res->keep_alive(false);
  res->prepare_payload();
  busy = true;
  setStage(Stage::Running);
  tcp().expires_after(limits().sendTimeout);
  withStream([&](auto& s) {
    bhttp::async_write(s, *res, [self = shared_from_this(), res](boost::system::error_code, std::size_t) {
      self->busy = false;
      self->close();
    });
  });
}

void Conn::onRequest() {
  setStage(Stage::Running);
  tcp().expires_never();
  busy = true;
  replying = false;
  firstRequest = false;
  auto& req = parser->get();
  Headers headers;
  for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  exchange = makeResponder([](Conn& self, Reply r) { self.onHandled(std::move(r)); });
  auto c = std::make_shared<Context>(std::string(req.method_string()), std::string(req.target()), std::move(req.body()),
                                     std::move(headers), exchange);
  if (!tls && beast::websocket::is_upgrade(req)) {
    if (const auto* h = sh.router->upgradeFor(c->path())) return handOver(*h, *c);
  }
  if (!route(c)) {
    exchange->send(503, {{"Content-Type", "text/plain; charset=utf-8"}}, "Service Unavailable");
  }
  if (busy && !replying) watchPeer();
}

void Conn::watchPeer() {
  tcp().socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed || !self->busy || self->replying) return;
    auto& socket = self->tcp().socket();
    char probe;
    boost::system::error_code e;
    socket.non_blocking(true, e);
    const auto n = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, e);
    if (e == asio::error::would_block || e == asio::error::try_again || e == asio::error::interrupted) {
      return self->watchPeer();  // woken without anything to read
    }
    if (e || n == 0) self->close();
  });
}

void Conn::onHandled(Reply r) {
  if (closed) {
    busy = false;
    return close();
  }
  if (!busy || replying) return;
  replying = true;
  exchange.reset();
  boost::system::error_code ignored;
  tcp().socket().cancel(ignored);  // ends the watch for the peer
  const auto& req = parser->get();
  // The body is sent from where the reply holds it (a file's content is shared), not copied.
  auto res = std::make_shared<bhttp::response<bhttp::span_body<const char>>>(static_cast<bhttp::status>(r.status),
                                                                             req.version());
  for (const auto& [k, v] : r.headers) res->insert(k, v);
  if (res->find(bhttp::field::date) == res->end()) res->set(bhttp::field::date, httpDate());
  Body body = req.method() != bhttp::verb::head ? std::move(r.body) : nullptr;
  if (body) res->body() = {body->data(), body->size()};
  const bool keepAlive = req.keep_alive() && !stopping && !sh.listener->stopping;
  res->keep_alive(keepAlive);
  res->prepare_payload();
  tcp().expires_after(limits().sendTimeout);
  withStream([&](auto& s) {
    bhttp::async_write(s, *res,
                       [self = shared_from_this(), res, body, keepAlive](boost::system::error_code ec, std::size_t) {
                         self->busy = false;
                         if (ec || !keepAlive || self->closed) return self->close();
                         self->readRequest();
                       });
  });
}

// Holds an upgraded connection's place in `sessions` until the websocket is done with it.
class Slot : public ConnectionSlot {
 public:
  explicit Slot(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Slot() override {
    asio::post(conn_->ex, [conn = conn_] {
      conn->upgraded = false;
      conn->onStop = nullptr;
      conn->closed = true;
      conn->close();
    });
  }
  void onStop(std::function<void()> f) override {
    asio::dispatch(conn_->ex, [conn = conn_, f = std::move(f)]() mutable {
      if (conn->stopping) return f();
      conn->onStop = std::move(f);
    });
  }

 private:
  std::shared_ptr<Conn> conn_;
};

void Conn::handOver(const UpgradeHandler& h, Context& c) {
  upgraded = true;
  setStage(Stage::Running);
  busy = false;
  exchange.reset();
  auto up = std::unique_ptr<UpgradedStream>(new UpgradedStream{std::move(*plain), std::move(buffer), parser->release(),
                                                               std::make_unique<Slot>(shared_from_this())});
  plain.reset();
  try {
    h(c, std::move(up));
  } catch (const std::exception& e) {
    logError(*sh.options, name() + ": upgrade of " + c.path() + " failed: " + e.what());
  }
}

}  // namespace qor::http::detail
