// HTTP/1.1 on a connection: requests one after another, their replies, the websocket hand-off.
#include "platform/http/http1_session.h"

namespace qor::http::detail {

void Http1Session::readRequest() {
  auto& c = conn_;
  if (c.stopping) return c.close();
  c.setStage(Conn::Stage::Idle);
  parser_.emplace(c.limits().headerLimit, buffer_);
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

namespace {

// The status a malformed request is answered with before its connection closes, or 0 when `ec`
// is not the parser's verdict on the request (the peer closed, a time-out, a socket error).
int malformed(const boost::system::error_code& ec, const beast::flat_buffer& buffer) {
  static const auto& parserErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec.category() != parserErrors) return 0;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
    case bhttp::error::need_more:
    case bhttp::error::short_read: return 0;
    case bhttp::error::bad_version: {
      // A well-formed version the server does not speak (HTTP/2.0, HTTP/0.9) is 505; the parser
      // gives the same error for a request line that is broken elsewhere.
      const std::string_view head(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
      const std::size_t sp = line.find(' '), last = line.rfind(' ');
      if (sp == std::string_view::npos || line.find(' ', sp + 1) != last) return 400;
      const std::string_view v = line.substr(last + 1);
      const bool wellFormed = v.size() == 8 && v.substr(0, 5) == "HTTP/" &&
                              std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
                              std::isdigit(static_cast<unsigned char>(v[7]));
      return wellFormed && v != "HTTP/1.1" && v != "HTTP/1.0" ? 505 : 400;
    }
    default: return 400;
  }
}

// A request with Transfer-Encoding is framed by it alone: a last coding other than chunked leaves
// its length unknown (400), and a coding before chunked is not one the server decodes (501).
int transferCodings(const RequestParser::value_type& req) {
  auto fields = req.equal_range(bhttp::field::transfer_encoding);
  if (fields.first == fields.second) return 0;
  beast::string_view last;
  bool others = false;
  for (auto f = fields.first; f != fields.second; ++f) {
    for (const auto coding : bhttp::token_list(f->value())) {
      others = others || !last.empty();
      last = coding;
    }
  }
  if (!beast::iequals(last, "chunked")) return 400;
  return others ? 501 : 0;
}

const char* reasonText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "HTTP Version Not Supported";
  }
}

}  // namespace

void Http1Session::onHeader(boost::system::error_code ec) {
  auto& c = conn_;
  if (c.closed) return c.close();
  if (ec == bhttp::error::body_limit) return refuse(413);
  if (ec == bhttp::error::header_limit) return refuse(431);
  if (isTimeout(ec)) {
    c.sh.state->headerLog.write(c.sh.options->errorLog, c.name() + ": request headers from " + c.peer +
                                                            " not complete within " +
                                                            durationText(c.limits().headerTimeout) + "; closed");
  }
  if (const int status = ec ? malformed(ec, buffer_) : transferCodings(parser_->get())) return refuse(status);
  if (ec) return c.close();  // peer closed, time-out, shutdown
  if (parser_->foldedFraming()) return refuse(400);
  if (parser_->get().target().size() > c.limits().requestLineLimit) return refuse(431);
  if (parser_->is_done()) return onRequest();
  c.setStage(Conn::Stage::Receiving);  // through its headers, not running until its body is in
  admitBody();
}

void Http1Session::admitBody() {
  auto& c = conn_;
  const auto declared = parser_->content_length();
  const std::size_t need = declared ? static_cast<std::size_t>(*declared) : c.limits().bodyLimit;
  auto& budget = BodyBudget::instance();
  if ((lease_ = budget.take(need))) return readBodyInTime();
  logCeiling(c.sh, c.peer, need, false);
  std::weak_ptr<Conn> weak = c.shared_from_this();
  waiting_ = budget.wait(need, [weak](Lease lease) {
    if (auto self = weak.lock()) {
      asio::post(self->ex, [self, lease = std::move(lease)]() mutable {
        if (self->http1) self->http1->granted(std::move(lease));
      });
    }
  });
  c.idleTimer.expires_after(c.limits().bodyTimeout);
  c.idleTimer.async_wait([self = keep(), this](boost::system::error_code e) {
    if (e || self->closed || !waiting_) return;
    stopWaiting();
    logNoRoom(self->sh, self->peer);
    refuse(503);
  });
}

void Http1Session::granted(Lease lease) {
  if (conn_.closed || !waiting_) return;  // given back
  waiting_.reset();
  conn_.idleTimer.cancel();
  lease_ = std::move(lease);
  readBodyInTime();
}

void Http1Session::stopWaiting() {
  if (!waiting_) return;
  BodyBudget::instance().cancel(waiting_);
  waiting_.reset();
}

void Http1Session::readBodyInTime() {
  auto& c = conn_;
  c.tcp().expires_after(c.limits().bodyTimeout);
  // A client that asks first (curl does for larger bodies) gets the go-ahead once there is room.
  if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    c.tcp().expires_after(c.limits().sendTimeout);
    c.withStream([&](auto& s) {
      bhttp::async_write(s, *go, [self = keep(), this, go](boost::system::error_code e, std::size_t) {
        if (e || self->closed) return self->close();
        self->tcp().expires_after(self->limits().bodyTimeout);
        readBody();
      });
    });
    return;
  }
  readBody();
}

// The body piece by piece, so that the acceptor sees when the peer was last heard from; the body
// time-out set once it was admitted covers all of it.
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
  if (ec == bhttp::error::body_limit) return refuse(413);
  if (isTimeout(ec)) {
    c.sh.state->bodyLog.write(c.sh.options->errorLog, c.name() + ": request body from " + c.peer +
                                                          " not complete within " +
                                                          durationText(c.limits().bodyTimeout) + "; closed");
  }
  if (const int status = malformed(ec, buffer_)) return refuse(status);
  if (ec) return c.close();
  onRequest();
}

void Http1Session::refuse(int status) {
  lease_.reset();
  auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
  res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res->body() = reasonText(status);
  res->set(bhttp::field::date, httpDate());
  if (status == 503) res->set(bhttp::field::retry_after, std::to_string(kRetryAfter.count()));
  res->keep_alive(false);
  res->prepare_payload();
  busy_ = true;
  conn_.setStage(Conn::Stage::Running);
  conn_.tcp().expires_after(conn_.limits().sendTimeout);
  conn_.withStream([&](auto& s) {
    bhttp::async_write(s, *res, [self = keep(), this, res](boost::system::error_code ec, std::size_t) {
      busy_ = false;
      if (ec || self->closed) return self->close();
      closeNotifyThen([this] { drainThenClose(); });
    });
  });
}

template <typename Then>
void Http1Session::closeNotifyThen(Then then) {
  if (!conn_.tls) return then();
  // As if the peer's had come: the shutdown writes ours and ends, rather than read on for it.
  SSL_set_shutdown(conn_.tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
  conn_.tcp().expires_after(conn_.limits().sendTimeout);
  conn_.tls->async_shutdown([self = keep(), then](boost::system::error_code) mutable {
    if (self->closed) return self->close();
    then();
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
  if (lease_) c->holdUntilDone(std::move(lease_));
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
      if (ec || self->closed) return self->close();
      if (!keepAlive) return closeNotifyThen([self] { self->close(); });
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
