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
  c.expireAfter(c.limits().idleTimeout);
  if (!c.tls) return awaitRequest();
  c.withStream([&](auto& s) {
    s.async_read_some(buffer_.prepare(4096), [self = keep(), this](boost::system::error_code ec, std::size_t n) {
      buffer_.commit(n);
      if (ec || self->closed) return self->close();
      readHeader();
    });
  });
}

// Plain HTTP: a connection that kept its buffer reads the next request into it (a read the
// reactor queues without a system call); one whose buffers were released (see release()) waits
// for the socket to be readable holding none, then reads what came at once.
void Http1Session::awaitRequest() {
  idleSince_ = Deadlines::Clock::now();
  waitingIdle_ = true;
  auto& socket = conn_.tcp().socket();
  if (buffer_.capacity() > 0) {
    socket.async_read_some(buffer_.prepare(4096), [self = keep(), this](boost::system::error_code ec, std::size_t n) {
      waitingIdle_ = false;
      buffer_.commit(n);
      if (releasing_ && ec == asio::error::operation_aborted && !self->closed && !self->expired) {
        releasing_ = false;
        buffer_ = beast::flat_buffer();
        std::string().swap(head_);
        return awaitRequest();
      }
      releasing_ = false;
      if (ec || self->closed) return self->close();
      readHeader();
    });
    return;
  }
  socket.async_wait(tcp::socket::wait_read, [self = keep(), this](boost::system::error_code ec) {
    waitingIdle_ = false;
    if (ec || self->closed) return self->close();
    boost::system::error_code e;
    const std::size_t n = self->tcp().socket().read_some(buffer_.prepare(4096), e);
    if (e == asio::error::would_block || e == asio::error::try_again || e == asio::error::interrupted) {
      return awaitRequest();  // woken without anything to read
    }
    if (e) return self->close();
    buffer_.commit(n);
    readHeader();
  });
}

void Http1Session::release(Deadlines::Clock::time_point now) {
  if (!waitingIdle_ || releasing_ || buffer_.capacity() == 0 || now - idleSince_ < Deadlines::kTick) return;
  // The read into the buffer is cancelled; its handler lets the buffers go and waits without.
  releasing_ = true;
  boost::system::error_code ignored;
  conn_.tcp().socket().cancel(ignored);
}

void Http1Session::readHeader() {
  // A request mostly arrives whole in one read: its header parsed from what is there, without
  // another round through the event loop and the time-out.
  if (buffer_.size() > 0) {
    boost::system::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != bhttp::error::need_more && (ec || parser_->is_header_done())) return onHeader(ec);
  }
  conn_.expireAfter(conn_.limits().headerTimeout);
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
  if (c.timedOut(ec)) {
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
  c.expireNever();  // nothing is read meanwhile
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
  c.expireAfter(c.limits().bodyTimeout);
  // A client that asks first (curl does for larger bodies) gets the go-ahead once there is room.
  if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
    auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    c.expireAfter(c.limits().sendTimeout, Conn::Wait::Send);
    c.withStream([&](auto& s) {
      bhttp::async_write(s, *go, [self = keep(), this, go](boost::system::error_code e, std::size_t) {
        if (e || self->closed) return self->close();
        self->expireAfter(self->limits().bodyTimeout);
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
  if (c.timedOut(ec)) {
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
  conn_.expireAfter(conn_.limits().sendTimeout, Conn::Wait::Send);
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
  conn_.expireAfter(conn_.limits().sendTimeout, Conn::Wait::Send);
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
  c.expireAfter(c.limits().bodyTimeout);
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
  conn.expireNever();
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
      boost::system::error_code ignored;
      conn.plain->socket().non_blocking(false, ignored);  // as the upgrade's owner expects it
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

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool named(std::string_view name, std::string_view lowered) {
  return name.size() == lowered.size() && std::equal(name.begin(), name.end(), lowered.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A reply's status line and header as Beast's serializer writes them for the same reply (the
// fields in order, Date unless the handler set one, Connection, Content-Length), written into
// `out`; false for what only the serializer handles (a status without a body of its own, a
// handler's own framing or Connection field).
bool writeHead(std::string& out, int status, unsigned version, const Headers& headers, bool keepAlive,
               std::size_t length) {
  if (status < 200 || status > 999 || status == 204 || status == 304 || (version != 10 && version != 11)) return false;
  bool dated = false;
  for (const auto& [k, v] : headers) {
    if (named(k, "content-length") || named(k, "transfer-encoding") || named(k, "connection")) return false;
    dated = dated || named(k, "date");
  }
  out.clear();
  out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += trimmed(v);
    out += "\r\n";
  }
  if (!dated) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (version == 11 && !keepAlive) out += "Connection: close\r\n";
  if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  out.append(digits, end);
  out += "\r\n\r\n";
  return true;
}

}  // namespace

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
  const bool keepAlive = req.keep_alive() && !c.stopping && !c.sh.listener->stopping;
  // The body is sent from where the reply holds it (a file's content is shared), not copied;
  // HEAD gets GET's header, its Content-Length included, without the content.
  const Body full = std::move(r.body);
  const std::size_t length = full ? full->size() : 0;
  const Body body = req.method() == bhttp::verb::head ? nullptr : full;
  auto done = [self = keep(), this, body, keepAlive](boost::system::error_code ec, std::size_t) {
    busy_ = false;
    if (ec || self->closed) return self->close();
    if (!keepAlive) return closeNotifyThen([self] { self->close(); });
    readRequest();
  };
  if (writeHead(head_, r.status, req.version(), r.headers, keepAlive, length)) {
    std::array<asio::const_buffer, 2> out{asio::buffer(head_), body ? asio::buffer(*body) : asio::const_buffer()};
    if (!c.tls) {
      // Mostly the socket takes all of it at once: no deadline and no round through the loop.
      boost::system::error_code e;
      std::size_t n = c.tcp().socket().write_some(out, e);
      if (e == asio::error::would_block || e == asio::error::try_again || e == asio::error::interrupted) {
        e = {};
        n = 0;
      }
      if (e) return done(e, 0);
      if (n == head_.size() + (body ? body->size() : 0)) {
        busy_ = false;
        if (!keepAlive) return closeNotifyThen([self = keep()] { self->close(); });
        if (buffer_.size() == 0) return readRequest();
        // A pipelined request is read on a later turn of the loop, so that a batch of them
        // does not nest a call for each.
        return asio::post(c.ex, [self = keep(), this] {
          if (self->closed) return self->close();
          readRequest();
        });
      }
      for (auto& b : out) {
        const std::size_t k = std::min(n, b.size());
        b += k;
        n -= k;
      }
      c.expireAfter(c.limits().sendTimeout, Conn::Wait::Send);
      return asio::async_write(c.tcp().socket(), out, std::move(done));
    }
    c.expireAfter(c.limits().sendTimeout, Conn::Wait::Send);
    // The TLS stream joins small buffers into one record, but writes nothing for an empty first
    // buffer (which a write of the head alone leaves): a larger body follows the head.
    if (head_.size() + length <= 16 * 1024 || !body) return asio::async_write(*c.tls, out, std::move(done));
    return asio::async_write(
        *c.tls, asio::buffer(head_),
        [self = keep(), body, done = std::move(done)](boost::system::error_code ec, std::size_t n) mutable {
          if (ec || self->closed) return done(ec, n);
          asio::async_write(*self->tls, asio::buffer(*body), std::move(done));
        });
  }
  c.expireAfter(c.limits().sendTimeout, Conn::Wait::Send);
  auto res = std::make_shared<bhttp::response<bhttp::span_body<const char>>>(static_cast<bhttp::status>(r.status),
                                                                             req.version());
  for (const auto& [k, v] : r.headers) res->insert(k, v);
  if (res->find(bhttp::field::date) == res->end()) res->set(bhttp::field::date, httpDate());
  if (length) res->body() = {full->data(), length};
  res->keep_alive(keepAlive);
  res->prepare_payload();
  // Beast writes the body it is given (none here for HEAD) whatever the field says.
  if (!body) res->body() = {};
  c.withStream([&](auto& s) {
    bhttp::async_write(
        s, *res, [res, done = std::move(done)](boost::system::error_code ec, std::size_t n) mutable { done(ec, n); });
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
