#include <utility>  // before Asio: its C++20 headers use std::exchange without including it
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/address.h"
#include "platform/http/http.h"
#include "platform/http/limits.h"
#include "platform/http/upgrade.h"

namespace qor::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Handler threads over every server of the process, and the requests that may wait for one;
// beyond the queue a request answers 503 at once.
constexpr int kHandlerThreads = 16;
constexpr std::size_t kHandlerQueue = 256;

// I/O threads of a listener: one a core, at least two.
int ioThreads() { return std::max(2, static_cast<int>(std::thread::hardware_concurrency())); }

// A fixed set of threads for the handlers that may block (a card read waits for the reader lock
// and the card), so that they hold up neither the I/O threads nor each other.
class HandlerPool {
 public:
  static HandlerPool& instance() {
    static auto* pool = new HandlerPool;  // never destroyed: its threads run until the process ends
    return *pool;
  }

  // False when the queue is full; the task is then not run.
  bool submit(std::function<void()> task) {
    std::lock_guard lock(m_);
    if (queue_.size() >= kHandlerQueue) return false;
    queue_.push_back(std::move(task));
    if (started_ < kHandlerThreads && idle_ < queue_.size()) {
      try {
        std::thread([this] { work(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        // Out of threads: the task waits for a worker that is free.
      }
    }
    cv_.notify_one();
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  int started_ = 0;
};

// One listening period: from start to shutdown. Its threads end by themselves once the acceptor
// is closed and the last connection is gone.
struct Listener {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  std::unique_ptr<asio::ssl::context> tls;
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;
  std::string name;
};

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::error_code toStd(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

struct Conn;

}  // namespace

struct Server::State {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> sessions;
  // Route handlers running now, over every connection and listening period; waitHandlers()
  // waits for 0, so that the service unloads no library a handler may still be inside. Each
  // connection also counts its own on the pool (Conn::pooled): that count lives on the
  // connection's strand without a lock and keeps the connection in `sessions` until they are
  // back. This count is kept under `m` and drops as soon as the route returns, whatever became
  // of its connection meanwhile.
  int handlers = 0;
  std::shared_ptr<Listener> listener;
  // Connections picked to be closed for a new one at the cap and not gone yet; they no longer
  // count against the cap.
  std::size_t reclaiming = 0;
  // Each kind of refusal or time-out is logged at most once a minute.
  ThrottledLog capLog, handshakeLog, headerLog, bodyLog;
};

namespace {

struct Shared {
  std::shared_ptr<Server::State> state;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<const Router> router;
  std::shared_ptr<const ServerOptions> options;
};

void logError(const ServerOptions& o, const std::string& text) {
  if (o.errorLog) o.errorLog(text);
}

bool isTimeout(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

// Beast's parser with the limit of the header fields on their own: its own limit covers the
// request line too, which may be far longer, and Beast cannot store a field of 64 KiB or more.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    fieldBytes_ += nameString.size() + value.size() + 4;
    if (fieldBytes_ > kHeaderLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
  std::size_t fieldBytes_ = 0;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
};

// Runs the route and hands what it answers to the request's responder (unless the handler
// deferred it). Inline routes run here, on the connection's strand; the others on the pool, after
// which `back` runs on the strand. False when the pool's queue was full (the route did not run).
template <typename Done>
bool runRoute(const Shared& sh, const asio::any_io_executor& ex, const std::shared_ptr<Context>& c, Done back) {
  auto call = [sh, c] {
    {
      std::lock_guard lock(sh.state->m);
      ++sh.state->handlers;
    }
    try {
      sh.router->dispatch(*c);
      if (!c->deferred()) c->responder()->send(c->status(), c->responseHeaders(), c->responseBody());
    } catch (const std::exception& e) {
      logError(*sh.options, sh.listener->name + ": handler of " + c->path() + " failed: " + e.what());
      c->responder()->send(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error");
    }
    {
      std::lock_guard lock(sh.state->m);
      --sh.state->handlers;
    }
    sh.state->cv.notify_all();
  };
  if (sh.router->runOf(*c) == Run::Inline) {
    call();
    return true;
  }
  auto work = asio::make_work_guard(sh.listener->io);
  return HandlerPool::instance().submit([c, ex, call, back = std::move(back), work]() mutable {
    // A request whose peer went while it waited is dropped without running.
    if (!c->cancelled()) call();
    asio::post(ex, std::move(back));
    work.reset();
  });
}

// Header names a reply over HTTP/2 must not carry.
bool connectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// One accepted connection: the TLS handshake when the listener has TLS, then HTTP/1.1 requests
// one after another, or an HTTP/2 session when ALPN agreed on "h2". Every member is used on the
// connection's strand only.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Shared s, tcp::socket socket)
      : sh(std::move(s)),
        ex(socket.get_executor()),
        work(sh.listener->io.get_executor()),
        idleTimer(socket.get_executor()),
        sendTimer(socket.get_executor()) {
    if (sh.listener->tls) {
      tls.emplace(beast::tcp_stream(std::move(socket)), *sh.listener->tls);
    } else {
      plain.emplace(std::move(socket));
    }
  }
  ~Conn() {
    if (h2) nghttp2_session_del(h2);
  }

  Shared sh;
  asio::any_io_executor ex;  // the connection's strand
  // Keeps the listener's threads running while the connection lives. Without it they could end
  // while a handler runs on the pool after shutdown, and its reply, posted to a queue no thread
  // runs any more, would keep the connection and the listener alive for good.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::string peer;
  bool closed = false;
  bool finished = false;
  bool stopping = false;
  bool busy = false;      // HTTP/1.1: from a complete request to its reply written
  bool replying = false;  // HTTP/1.1: the reply is being written
  bool firstRequest = true;
  int pooled = 0;                       // handlers of this connection queued or running on the pool
  std::shared_ptr<Responder> exchange;  // HTTP/1.1: the request in progress
  // After a websocket upgrade the stream belongs to the upgrade's owner; the connection stays
  // counted until its slot is dropped.
  bool upgraded = false;
  std::function<void()> onStop;
  // Nothing in progress (waiting for a request, its headers or the TLS handshake): the oldest
  // such connection is closed to admit a new one at the cap. Read by the acceptor.
  std::atomic<bool> reclaimable{true};
  std::atomic<std::int64_t> reclaimableSince{std::chrono::steady_clock::now().time_since_epoch().count()};
  bool picked = false;  // under State::m: chosen to make room
  void setReclaimable(bool v) {
    if (v && !reclaimable) reclaimableSince = std::chrono::steady_clock::now().time_since_epoch().count();
    reclaimable = v;
  }

  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;

  // HTTP/2
  struct Stream {
    std::string method, path, authority;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t headerBytes = 0;
    std::string body;
    int refuse = 0;  // 413 or 431 once the request is over a limit
    bool started = false;
    bool replied = false;
    std::shared_ptr<Responder> exchange;
    std::string reply;
    std::size_t sent = 0;
  };
  nghttp2_session* h2 = nullptr;
  std::map<std::int32_t, Stream> streams;
  bool h2Terminated = false;
  std::array<unsigned char, 16384> readBuf{};
  std::string writeBuf;
  bool writing = false;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  asio::steady_timer idleTimer;
  asio::steady_timer sendTimer;

  beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }
  template <typename F>
  void withStream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }
  const Limits& limits() const { return sh.options->limits; }
  const std::string& name() const { return sh.listener->name; }

  void start() {
    boost::system::error_code ec;
    auto ep = tcp().socket().remote_endpoint(ec);
    if (!ec) peer = endpointText(ep);
    if (!tls) {
      readRequest();
      return;
    }
    tcp().expires_after(limits().tlsHandshakeTimeout);
    tls->async_handshake(asio::ssl::stream_base::server,
                         [self = shared_from_this()](boost::system::error_code e) { self->onHandshake(e); });
  }

  void onHandshake(boost::system::error_code ec) {
    if (closed) return close();
    if (ec) {
      if (isTimeout(ec)) {
        sh.state->handshakeLog.write(sh.options->errorLog, "http: TLS handshake from " + peer + " not done within " +
                                                               durationText(limits().tlsHandshakeTimeout) + "; closed");
      } else if (!sh.listener->stopping) {
        logError(*sh.options, "http: TLS handshake error from " + peer + ": " + ec.message());
      }
      return close();
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(tls->native_handle(), &proto, &len);
    if (len == 2 && proto[0] == 'h' && proto[1] == '2') return startH2();
    readRequest();
  }

  // Stops the connection: at once when forced; else an idle one closes and a busy one after its
  // reply (HTTP/2: GOAWAY, then the open streams finish).
  void stop(bool force) {
    stopping = true;
    if (upgraded) {
      if (auto f = std::exchange(onStop, nullptr)) f();
      return;
    }
    if (closed) return;
    if (force) return close();
    if (h2) return h2GoAway();
    if (!busy) close();
  }

  void close() {
    if (!closed) {
      closed = true;
      boost::system::error_code ec;
      idleTimer.cancel();
      sendTimer.cancel();
      if (!upgraded) {
        tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        tcp().close();
      }
      // The peer is gone: requests in progress are cancelled (a queued one never runs).
      if (exchange) exchange->cancel();
      for (auto& [id, st] : streams) {
        if (st.exchange) st.exchange->cancel();
      }
    }
    // A handler still on the pool, or a websocket, keeps the connection counted until it is done.
    if (pooled > 0 || upgraded || finished) return;
    finished = true;
    auto self = shared_from_this();
    {
      std::lock_guard lock(sh.state->m);
      sh.state->sessions.erase(self);
      if (picked) --sh.state->reclaiming;
    }
    sh.state->cv.notify_all();
  }

  // A responder whose reply comes back to this connection's strand, to `deliver`.
  template <typename Deliver>
  std::shared_ptr<Responder> makeResponder(Deliver deliver) {
    std::weak_ptr<Conn> weak = shared_from_this();
    return std::make_shared<Responder>([weak, ex = ex, deliver](int status, Headers headers, std::string body) {
      asio::dispatch(ex, [weak, deliver, r = Reply{status, std::move(headers), std::move(body)}]() mutable {
        if (auto self = weak.lock()) deliver(*self, std::move(r));
      });
    });
  }

  // Runs the request's route; false when the pool had no room (the caller answers 503).
  bool route(const std::shared_ptr<Context>& c) {
    ++pooled;
    const bool inlined = sh.router->runOf(*c) == Run::Inline;
    const bool ok = runRoute(sh, ex, c, [self = shared_from_this()] {
      --self->pooled;
      if (self->closed) self->close();
    });
    if (inlined || !ok) --pooled;
    return ok;
  }

  // ---- HTTP/1.1

  void readRequest() {
    if (stopping) return close();
    setReclaimable(true);
    parser.emplace();
    parser->body_limit(sh.options->bodyLimit);
    parser->header_limit(kRequestLineLimit + kHeaderLimit);
    if (firstRequest || buffer.size() > 0) return readHeader();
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

  void readHeader() {
    tcp().expires_after(limits().headerTimeout);
    withStream([&](auto& s) {
      bhttp::async_read_header(
          s, buffer, *parser,
          [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onHeader(ec); });
    });
  }

  void onHeader(boost::system::error_code ec) {
    if (closed) return close();
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) return refuse(ec);
    if (isTimeout(ec)) {
      sh.state->headerLog.write(sh.options->errorLog, name() + ": request headers from " + peer +
                                                          " not complete within " +
                                                          durationText(limits().headerTimeout) + "; closed");
    }
    if (ec) return close();  // peer closed, time-out, shutdown, or a malformed request
    if (parser->get().target().size() > kRequestLineLimit) return refuse(bhttp::error::header_limit);
    if (parser->is_done()) return onRequest();
    auto readBody = [this] {
      tcp().expires_after(limits().bodyTimeout);
      withStream([&](auto& s) {
        bhttp::async_read(s, buffer, *parser,
                          [self = shared_from_this()](boost::system::error_code e, std::size_t) { self->onBody(e); });
      });
    };
    // A client that asks first (curl does for larger bodies) gets the go-ahead at once.
    if (beast::iequals(parser->get()[bhttp::field::expect], "100-continue")) {
      auto go = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      tcp().expires_after(limits().sendTimeout);
      withStream([&](auto& s) {
        bhttp::async_write(s, *go, [self = shared_from_this(), go, readBody](boost::system::error_code e, std::size_t) {
          if (e || self->closed) return self->close();
          readBody();
        });
      });
      return;
    }
    readBody();
  }

  void onBody(boost::system::error_code ec) {
    if (closed) return close();
    if (ec == bhttp::error::body_limit) return refuse(ec);
    if (isTimeout(ec)) {
      sh.state->bodyLog.write(sh.options->errorLog, name() + ": request body from " + peer + " not complete within " +
                                                        durationText(limits().bodyTimeout) + "; closed");
    }
    if (ec) return close();
    onRequest();
  }

  void refuse(boost::system::error_code ec) {
    const bool body = ec == bhttp::error::body_limit;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        body ? bhttp::status::payload_too_large : bhttp::status::request_header_fields_too_large, 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->body() = body ? "Request Entity Too Large" : "Request Header Fields Too Large";
    res->keep_alive(false);
    res->prepare_payload();
    busy = true;
    setReclaimable(false);
    tcp().expires_after(limits().sendTimeout);
    withStream([&](auto& s) {
      bhttp::async_write(s, *res, [self = shared_from_this(), res](boost::system::error_code, std::size_t) {
        self->busy = false;
        self->close();
      });
    });
  }

  void onRequest() {
    setReclaimable(false);
    tcp().expires_never();
    busy = true;
    replying = false;
    firstRequest = false;
    auto& req = parser->get();
    Headers headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    exchange = makeResponder([](Conn& self, Reply r) { self.onHandled(std::move(r)); });
    auto c = std::make_shared<Context>(std::string(req.method_string()), std::string(req.target()),
                                       std::move(req.body()), std::move(headers), exchange);
    if (!tls && beast::websocket::is_upgrade(req)) {
      if (const auto* h = sh.router->upgradeFor(c->path())) return handOver(*h, *c);
    }
    if (!route(c)) {
      exchange->send(503, {{"Content-Type", "text/plain; charset=utf-8"}}, "Service Unavailable");
    }
    if (busy && !replying) watchPeer();
  }

  // While a request is in progress nothing is read; a peer that closes meanwhile is noticed here
  // so that its request is cancelled. Bytes that arrive (a pipelined request, TLS records) are
  // left for the next request and end the watch.
  void watchPeer() {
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

  void handOver(const UpgradeHandler& h, Context& c);

  void onHandled(Reply r) {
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
    auto res =
        std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r.status), req.version());
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    if (req.method() != bhttp::verb::head) res->body() = std::move(r.body);
    const bool keepAlive = req.keep_alive() && !stopping && !sh.listener->stopping;
    res->keep_alive(keepAlive);
    res->prepare_payload();
    tcp().expires_after(limits().sendTimeout);
    withStream([&](auto& s) {
      bhttp::async_write(s, *res,
                         [self = shared_from_this(), res, keepAlive](boost::system::error_code ec, std::size_t) {
                           self->busy = false;
                           if (ec || !keepAlive || self->closed) return self->close();
                           self->readRequest();
                         });
    });
  }

  // ---- HTTP/2

  static Conn& of(void* user) { return *static_cast<Conn*>(user); }

  void startH2() {
    tcp().expires_never();
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_option* opt = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
      if (cbs) nghttp2_session_callbacks_del(cbs);
      return close();
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        of(u).streams[f->hd.stream_id];
        of(u).setReclaimable(false);
        of(u).lastActivity = std::chrono::steady_clock::now();
      }
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
                size_t valuelen, uint8_t, void* u) {
          of(u).onH2Header(f->hd.stream_id, std::string_view(reinterpret_cast<const char*>(name), namelen),
                           std::string_view(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
          of(u).onH2Data(id, std::string_view(reinterpret_cast<const char*>(data), len));
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        of(u).startStream(f->hd.stream_id);
      }
      return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
      auto it = of(u).streams.find(id);
      if (it == of(u).streams.end()) return 0;
      // A reset before the reply: the request is cancelled (a queued one never runs).
      if (auto ex = std::move(it->second.exchange)) ex->cancel();
      of(u).streams.erase(it);
      if (of(u).streams.empty()) of(u).setReclaimable(true);
      of(u).lastActivity = std::chrono::steady_clock::now();
      return 0;
    });
    // Enough CONTINUATION frames (16 KiB each) for the longest path and the header list.
    nghttp2_option_set_max_continuations(opt, (kRequestLineLimit + kHeaderLimit) / 16384 + 8);
    const int rv = nghttp2_session_server_new2(&h2, cbs, this, opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(opt);
    if (rv != 0) {
      h2 = nullptr;
      return close();
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kRequestLineLimit + kHeaderLimit)},
    };
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (stopping || sh.listener->stopping) h2GoAway();
    armIdle(limits().idleTimeout);
    h2Read();
    h2Flush();
  }

  void onH2Header(std::int32_t id, std::string_view name, std::string_view value) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& st = it->second;
    // The header list size as HTTP/2 counts it; the path has a limit of its own.
    if (name == ":path") {
      if (value.size() > kRequestLineLimit) st.refuse = 431;
    } else {
      st.headerBytes += name.size() + value.size() + 32;
    }
    if (st.headerBytes > kHeaderLimit || st.refuse == 431) {
      st.refuse = 431;
      st.headers.clear();
      return;
    }
    if (st.refuse) return;
    if (name == ":method") {
      st.method = value;
    } else if (name == ":path") {
      st.path = value;
    } else if (name == ":authority") {
      st.authority = value;
    } else if (name.empty() || name.front() != ':') {
      st.headers.emplace_back(name, value);
    }
  }

  void onH2Data(std::int32_t id, std::string_view data) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& st = it->second;
    lastActivity = std::chrono::steady_clock::now();
    if (st.refuse || st.started) return;
    if (st.body.size() + data.size() > sh.options->bodyLimit) {
      // Answered at once, as HTTP/1.1 does; the rest of the body is dropped.
      st.refuse = 413;
      st.body.clear();
      startStream(id);
      return;
    }
    st.body.append(data);
  }

  void startStream(std::int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second.started) return;
    Stream& st = it->second;
    st.started = true;
    if (st.refuse) {
      submitReply(id, {st.refuse,
                       {{"Content-Type", "text/plain; charset=utf-8"}},
                       st.refuse == 413 ? "Request Entity Too Large" : "Request Header Fields Too Large"});
      return;
    }
    auto headers = std::move(st.headers);
    if (!st.authority.empty()) headers.insert(headers.begin(), {"host", st.authority});
    st.exchange = makeResponder([id](Conn& self, Reply r) { self.onH2Handled(id, std::move(r)); });
    auto c = std::make_shared<Context>(st.method, st.path, std::move(st.body), std::move(headers), st.exchange);
    if (!route(c)) {
      st.exchange->send(503, {{"Content-Type", "text/plain; charset=utf-8"}}, "Service Unavailable");
    }
  }

  void onH2Handled(std::int32_t id, Reply r) {
    lastActivity = std::chrono::steady_clock::now();
    if (closed) return close();
    auto it = streams.find(id);
    if (it == streams.end() || it->second.replied) return;  // the peer reset the stream meanwhile
    submitReply(id, r);
    h2Flush();
  }

  void submitReply(std::int32_t id, const Reply& r) {
    Stream& st = streams[id];
    st.replied = true;
    st.exchange.reset();
    const bool head = st.method == "HEAD";
    if (!head) st.reply = r.body;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    for (const auto& [k, v] : r.headers) {
      std::string lower = lowerCase(k);
      if (!connectionSpecific(lower)) fields.emplace_back(std::move(lower), v);
    }
    fields.emplace_back("content-length", std::to_string(head ? 0 : st.reply.size()));
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.source.ptr = &st;
    body.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) -> ssize_t {
      auto& s = *static_cast<Stream*>(source->ptr);
      const std::size_t n = std::min(length, s.reply.size() - s.sent);
      std::memcpy(buf, s.reply.data() + s.sent, n);
      s.sent += n;
      if (s.sent == s.reply.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // nghttp2 copies the names and values; the body is read from the stream as it goes out.
    if (nghttp2_submit_response(h2, id, nv.data(), nv.size(), st.reply.empty() ? nullptr : &body) != 0) {
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  void h2GoAway() {
    if (!h2 || closed || h2Terminated) return;
    h2Terminated = true;
    nghttp2_submit_goaway(h2, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2), NGHTTP2_NO_ERROR, nullptr,
                          0);
    h2Flush();
  }

  void armIdle(std::chrono::steady_clock::duration after) {
    idleTimer.expires_after(after);
    idleTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed) return;
      const auto quiet = std::chrono::steady_clock::now() - self->lastActivity;
      const auto limit = self->limits().idleTimeout;
      const bool inProgress = std::any_of(self->streams.begin(), self->streams.end(),
                                          [](const auto& st) { return st.second.started && !st.second.replied; });
      if (!inProgress && self->pooled == 0 && quiet >= limit) {
        // Nothing in progress: tell the peer and end the session once that is sent.
        nghttp2_session_terminate_session(self->h2, NGHTTP2_NO_ERROR);
        self->h2Terminated = true;
        self->h2Flush();
        return;
      }
      self->armIdle(quiet >= limit ? limit : limit - quiet);
    });
  }

  void h2Read() {
    tls->async_read_some(asio::buffer(readBuf),
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                           if (ec || self->closed) return self->close();
                           const auto rv = nghttp2_session_mem_recv(self->h2, self->readBuf.data(), n);
                           if (rv < 0) return self->close();
                           self->h2Flush();
                           if (self->closed) return;
                           if (nghttp2_session_want_read(self->h2)) self->h2Read();
                         });
  }

  void h2Flush() {
    if (closed || writing) return;
    writeBuf.clear();
    while (writeBuf.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(h2, &data);
      if (n < 0) return close();
      if (n == 0) break;
      writeBuf.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (writeBuf.empty()) {
      if (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2)) close();
      return;
    }
    writing = true;
    sendTimer.expires_after(limits().sendTimeout);
    sendTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->writing) self->close();  // the peer takes nothing
    });
    asio::async_write(*tls, asio::buffer(writeBuf),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing = false;
                        self->sendTimer.cancel();
                        if (ec || self->closed) return self->close();
                        self->h2Flush();
                      });
  }
};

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
  setReclaimable(false);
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

// The connection that has had nothing in progress for longest, not already picked; under State::m.
std::shared_ptr<Conn> oldestReclaimable(const Server::State& st) {
  std::shared_ptr<Conn> best;
  for (const auto& c : st.sessions) {
    if (c->picked || !c->reclaimable) continue;
    if (!best || c->reclaimableSince < best->reclaimableSince) best = c;
  }
  return best;
}

void acceptNext(Shared sh) {
  auto& ln = *sh.listener;
  ln.acceptor->async_accept(asio::make_strand(ln.io), [sh](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || sh.listener->stopping) return;
    if (ec) {
      // Out of descriptors and the like: pause briefly rather than spin.
      logError(*sh.options, "http: accept error: " + ec.message());
      sh.listener->acceptPause->expires_after(std::chrono::milliseconds(50));
      sh.listener->acceptPause->async_wait([sh](boost::system::error_code) {
        if (!sh.listener->stopping) acceptNext(sh);
      });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Conn> conn, victim;
    const std::size_t cap = sh.options->limits.maxConnections;
    {
      std::lock_guard lock(sh.state->m);
      auto& st = *sh.state;
      if (st.sessions.size() - st.reclaiming >= cap) victim = oldestReclaimable(st);
      if (victim) {
        victim->picked = true;
        ++st.reclaiming;
      }
      if (st.sessions.size() - st.reclaiming < cap) {
        conn = std::make_shared<Conn>(sh, std::move(socket));
        st.sessions.insert(conn);
      }
    }
    if (victim) {
      // Unless a request began on it meanwhile (it then closes in its own time).
      asio::dispatch(victim->ex, [victim] {
        if (victim->reclaimable && !victim->closed) victim->close();
      });
    }
    if (conn) {
      asio::dispatch(conn->ex, [conn] { conn->start(); });
    } else {
      // Refused at once with a reset rather than left waiting.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      sh.state->capLog.write(sh.options->errorLog,
                             sh.listener->name + ": " + std::to_string(cap) + " connections open; new ones refused");
    }
    acceptNext(sh);
  });
}

}  // namespace

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : router_(std::move(router)), options_(std::move(options)), state_(std::make_shared<State>()) {}

Server::~Server() {
  shutdown(std::chrono::milliseconds(0));
  // Let the connections finish with their sockets before the server goes.
  std::unique_lock lock(state_->m);
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->sessions.empty(); });
}

std::error_code Server::start(std::string_view address, std::string* why) {
  return startImpl(address, nullptr, nullptr, why);
}

std::error_code Server::startTls(std::string_view address, const fs::Path& certFile, const fs::Path& keyFile,
                                 std::string* why) {
  return startImpl(address, &certFile, &keyFile, why);
}

std::error_code Server::startImpl(std::string_view address, const fs::Path* cert, const fs::Path* key,
                                  std::string* why) {
  auto fail = [&](std::error_code ec, std::string text) {
    if (why) *why = std::move(text);
    return ec;
  };
  if (running()) return fail(std::make_error_code(std::errc::device_or_resource_busy), "server already running");

  auto ln = std::make_shared<Listener>();
  ln->name = cert ? "https" : options_.name;

  if (cert) {
    for (const fs::Path* f : {cert, key}) {
      std::ifstream probe(*f, std::ios::binary);
      if (!probe) {
        const std::error_code ec(errno ? errno : ENOENT, std::system_category());
        return fail(ec, "open " + fs::toUtf8(*f) + ": " + ec.message());
      }
    }
    ln->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ln->tls->set_options(
        asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3, ec);
    ln->tls->use_certificate_chain_file(fs::toUtf8(*cert), ec);
    if (ec) return fail(toStd(ec), "tls: certificate " + fs::toUtf8(*cert) + ": " + ec.message());
    ln->tls->use_private_key_file(fs::toUtf8(*key), asio::ssl::context::pem, ec);
    if (ec) return fail(toStd(ec), "tls: private key " + fs::toUtf8(*key) + ": " + ec.message());
    if (SSL_CTX_check_private_key(ln->tls->native_handle()) != 1) {
      return fail(std::make_error_code(std::errc::invalid_argument), "tls: private key does not match public key");
    }
    // HTTP/2 first, then HTTP/1.1; a client offering neither gets no protocol agreed and HTTP/1.1.
    SSL_CTX_set_alpn_select_cb(
        ln->tls->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }

  tcp::endpoint ep;
  std::string bad;
  if (!parseAddress(address, ep, bad)) {
    return fail(std::make_error_code(std::errc::invalid_argument), "listen tcp " + std::string(address) + ": " + bad);
  }
  boost::system::error_code ec;
  auto acceptStrand = asio::make_strand(ln->io);
  ln->acceptor.emplace(acceptStrand);
  ln->acceptPause.emplace(acceptStrand);
  ln->acceptor->open(ep.protocol(), ec);
  if (!ec) ln->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ln->acceptor->bind(ep, ec);
  if (!ec) ln->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(toStd(ec), "listen tcp " + std::string(address) + ": " + ec.message());
  const tcp::endpoint bound = ln->acceptor->local_endpoint(ec);
  ln->port = bound.port();

  {
    std::lock_guard lock(state_->m);
    state_->listener = ln;
  }
  acceptNext(Shared{state_, ln, router_, std::make_shared<const ServerOptions>(options_)});
  for (int i = 0, n = ioThreads(); i < n; ++i) {
    // Each thread keeps the listener until the last connection is gone.
    std::thread([ln] { ln->io.run(); }).detach();
  }
  if (options_.console) options_.console(" \u21db " + ln->name + " server started on " + endpointText(bound) + "\n");
  return {};
}

bool Server::shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<Listener> ln;
  {
    std::lock_guard lock(state_->m);
    ln = std::move(state_->listener);
  }
  if (!ln) return true;
  ln->stopping = true;
  // Once the acceptor is closed no connection joins any more.
  std::promise<void> closed;
  asio::post(ln->acceptor->get_executor(), [ln, &closed] {
    boost::system::error_code ec;
    ln->acceptor->close(ec);
    ln->acceptPause->cancel();
    closed.set_value();
  });
  closed.get_future().wait();

  auto stopAll = [&](bool force) {
    std::set<std::shared_ptr<Conn>> snapshot;
    {
      std::lock_guard lock(state_->m);
      snapshot = state_->sessions;
    }
    for (const auto& c : snapshot) asio::post(c->ex, [c, force] { c->stop(force); });
  };
  stopAll(false);
  bool clean;
  {
    std::unique_lock lock(state_->m);
    clean = state_->cv.wait_for(lock, grace, [&] { return state_->sessions.empty(); });
  }
  if (!clean) stopAll(true);
  if (options_.console) options_.console(" \u21db " + ln->name + " server shutdown initiated\n");
  return clean;
}

bool Server::waitHandlers(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->handlers == 0; });
}

bool Server::running() const {
  std::lock_guard lock(state_->m);
  return state_->listener != nullptr;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(state_->m);
  return state_->listener ? state_->listener->port : 0;
}

bool parseAddress(std::string_view address, boost::asio::ip::tcp::endpoint& ep, std::string& why) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    why = "invalid port \"" + std::string(portText) + "\"";
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::address addr;
  if (host.empty()) {
    addr = asio::ip::address_v4::any();
  } else if (host == "localhost") {
    addr = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    addr = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      why = "lookup " + std::string(host) + ": not a numeric address";
      return false;
    }
  }
  ep = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
  return true;
}

}  // namespace qor::http
