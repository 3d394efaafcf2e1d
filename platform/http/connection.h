// The connection behind every listener of the server, shared by its parts: the listener
// (listener.cpp), the HTTP/1.1 session (http1_session.cpp), the HTTP/2 session
// (http2_session.cpp) and what they have in common (connection.cpp). Internal to qor_http.
#pragma once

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
#include <algorithm>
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
#include <vector>

#include "platform/http/address.h"
#include "platform/http/handler_pool.h"
#include "platform/http/http.h"
#include "platform/http/limits.h"
#include "platform/http/upgrade.h"

namespace qor::http {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// I/O threads of a listener: one for every two cores the process may run on, at least two. The
// service's clients are on the same machine (pages in a browser, local programs) and need cores
// of their own to send and read: with a loop on every core the loops and the clients take turns,
// and a connection waits for its loop's turn.
int ioThreads();

// One listening period: from start to shutdown. One event loop an I/O thread, each connection on
// one of them in turn: loops of their own do not contend for one scheduler's lock as threads
// sharing a loop do. The threads end by themselves once the acceptor is closed, the loops are
// let go and the last connection is gone.
struct Listener {
  explicit Listener(int threads) {
    for (int i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      keep.push_back(asio::make_work_guard(*loops.back()));
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Keeps every loop running until shutdown, connections or not.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::atomic<unsigned> nextLoop{0};
  asio::io_context& acceptLoop() { return *loops.front(); }
  asio::io_context& pickLoop() { return *loops[nextLoop++ % loops.size()]; }
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  std::unique_ptr<asio::ssl::context> tls;
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;
  std::string name;
};

inline std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

inline std::error_code toStd(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

inline std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

struct Conn;

}  // namespace detail

struct Server::State {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<detail::Conn>> sessions;
  // The I/O threads of every listening period and how many still run. The server joins them as it
  // goes, so that none is still ending (freeing its TLS objects, its thread-local OpenSSL state)
  // while the process exits and OpenSSL cleans up.
  std::vector<std::thread> ioThreads;
  int ioRunning = 0;
  // Route handlers running now, over every connection and listening period; waitHandlers()
  // waits for 0, so that the service unloads no library a handler may still be inside. Each
  // connection also counts its own on the pool (Conn::pooled): that count lives on the
  // connection's strand without a lock and keeps the connection in `sessions` until they are
  // back. This count drops as soon as the route returns, whatever became of its connection
  // meanwhile. It is no lock's: every request passes here, and one lock over all I/O threads
  // made them wait on each other. Only a waiter (counted under `m`) is woken.
  std::atomic<int> handlers{0};
  std::atomic<int> handlerWaiters{0};
  std::shared_ptr<detail::Listener> listener;
  // Connections picked to be closed for a new one at the cap and not gone yet; they no longer
  // count against the cap.
  std::size_t reclaiming = 0;
  // The most connections open at once since the heap was last trimmed.
  std::size_t crowd = 0;
  // Each kind of refusal or time-out is logged at most once a minute.
  ThrottledLog capLog, handshakeLog, headerLog, bodyLog, windowLog, emptyLog;
};

namespace detail {

struct Shared {
  std::shared_ptr<Server::State> state;
  std::shared_ptr<detail::Listener> listener;
  std::shared_ptr<const Router> router;
  std::shared_ptr<const ServerOptions> options;
};

inline void logError(const ServerOptions& o, const std::string& text) {
  if (o.errorLog) o.errorLog(text);
}

inline bool isTimeout(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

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
  Body body;
};

// Tunes the process's allocator for the server's large, short-lived buffers (request bodies);
// once, however many servers start.
void keepLargeBlocksOutOfTheHeap();

// The Date field of a reply made now ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second
// by each thread that asks.
const std::string& httpDate();

// Runs the route and hands what it answers to the request's responder (unless the handler
// deferred it). Inline routes run here, on the connection's strand; the others on the pool, after
// which `back` runs on the strand. False when the pool's queue was full (the route did not run).
template <typename Done>
bool runRoute(const Shared& sh, const asio::any_io_executor& ex, const std::shared_ptr<Context>& c, Done back) {
  auto call = [sh, c] {
    auto& st = *sh.state;
    ++st.handlers;
    try {
      sh.router->dispatch(*c);
      if (!c->deferred()) c->responder()->send(c->status(), c->responseHeaders(), c->takeResponseBody());
    } catch (const std::exception& e) {
      logError(*sh.options, sh.listener->name + ": handler of " + c->path() + " failed: " + e.what());
      c->responder()->send(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error");
    }
    if (--st.handlers == 0 && st.handlerWaiters > 0) {
      // Taking the lock first means a waiter is either inside its wait or has seen the 0.
      { std::lock_guard lock(st.m); }
      st.cv.notify_all();
    }
  };
  if (sh.router->runOf(*c) == Run::Inline) {
    call();
    return true;
  }
  // The connection's loop keeps running until the reply is back on it.
  asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  return HandlerPool::instance().submit(
      [c, ex, call, back = std::move(back), work]() mutable {
        // A request whose peer went while it waited is dropped without running.
        if (!c->cancelled()) call();
        asio::post(ex, std::move(back));
        work = asio::any_io_executor();
      },
      [c] { return c->cancelled(); });
}

// Header names a reply over HTTP/2 must not carry.
inline bool connectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

inline std::string lowerCase(std::string_view s) {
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
        work(asio::prefer(socket.get_executor(), asio::execution::outstanding_work.tracked)),
        idleTimer(socket.get_executor()),
        sendTimer(socket.get_executor()),
        bodyTimer(socket.get_executor()),
        windowTimer(socket.get_executor()) {
    // A TLS connection gets its TLS state (some 70 KB of buffers) once its peer sends something:
    // a crowd of connections that never do costs no more than plain ones.
    plain.emplace(std::move(socket));
  }
  ~Conn() {
    if (h2) nghttp2_session_del(h2);
  }

  Shared sh;
  // The connection's strand: its event loop, which one thread runs, so that its handlers never
  // overlap without a strand's lock and bookkeeping on every step.
  asio::any_io_executor ex;
  // Keeps the listener's threads running while the connection lives. Without it they could end
  // while a handler runs on the pool after shutdown, and its reply, posted to a queue no thread
  // runs any more, would keep the connection and the listener alive for good.
  asio::any_io_executor work;
  std::optional<beast::tcp_stream> plain;  // also a TLS connection's before its handshake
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
  // What may be closed to admit a new connection at the cap (read by the acceptor): first those
  // with nothing in progress (waiting for a request, its headers or the TLS handshake), oldest
  // first; then those whose requests have not started running (a body still coming), the one
  // heard from least recently first. One with a running request is never closed for another.
  enum class Stage { Idle, Receiving, Running };
  std::atomic<Stage> stage{Stage::Idle};
  // Idle: since when; Receiving: when the peer last sent something.
  std::atomic<std::int64_t> stageSince{std::chrono::steady_clock::now().time_since_epoch().count()};
  bool picked = false;  // under State::m: chosen to make room
  void setStage(Stage s) {
    if (s == stage) return;
    stageSince = std::chrono::steady_clock::now().time_since_epoch().count();
    stage = s;
  }
  void heard() {
    if (stage == Stage::Receiving) stageSince = std::chrono::steady_clock::now().time_since_epoch().count();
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
    std::optional<std::chrono::steady_clock::time_point> bodyDue;  // headers in, body still coming
    std::shared_ptr<Responder> exchange;
    Body reply;  // held until sent, shared with other replies of the same file
    std::size_t sent = 0;
    // Since when its reply has had no byte out: it waits for the peer's flow-control window.
    std::chrono::steady_clock::time_point progress{};
    bool stalled = false;  // reset for want of window
  };
  nghttp2_session* h2 = nullptr;
  std::map<std::int32_t, Stream> streams;
  bool h2Terminated = false;
  std::unique_ptr<std::array<unsigned char, 16384>> readBuf;  // made when HTTP/2 starts
  std::string writeBuf;
  bool writing = false;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  asio::steady_timer idleTimer;
  asio::steady_timer sendTimer;
  asio::steady_timer bodyTimer;  // HTTP/2: the body time-out of the streams
  bool bodyTimerArmed = false;
  asio::steady_timer windowTimer;  // HTTP/2: the send time-out of replies that wait for window
  bool windowTimerArmed = false;
  // HTTP/2: streams the peer reset before their reply, and replies sent. A peer that resets
  // streams faster than they complete makes work without end; past the stream limit it is cut.
  std::uint64_t peerResets = 0, completed = 0;
  // HTTP/2: frames that carried nothing (an empty DATA frame that does not end its stream, an
  // invalid frame, a PRIORITY or an empty SETTINGS frame). Each costs a read and a parse; past a
  // small budget beyond the streams completed the peer is told GOAWAY.
  std::uint64_t emptyFrames = 0;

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

  // TLS: the handshake once the peer's first bytes are there, within the handshake time-out from
  // here.
  void start();

  void onHandshake(boost::system::error_code ec);
  void logHandshakeTimeout();

  // Stops the connection: at once when forced; else an idle one closes and a busy one after its
  // reply (HTTP/2: GOAWAY, then the open streams finish).
  void stop(bool force);

  void close();

  // A responder whose reply comes back to this connection's strand, to `deliver`.
  template <typename Deliver>
  std::shared_ptr<Responder> makeResponder(Deliver deliver) {
    std::weak_ptr<Conn> weak = shared_from_this();
    return std::make_shared<Responder>([weak, ex = ex, deliver](int status, Headers headers, Body body) {
      asio::dispatch(ex, [weak, deliver, r = Reply{status, std::move(headers), std::move(body)}]() mutable {
        if (auto self = weak.lock()) deliver(*self, std::move(r));
      });
    });
  }

  // Runs the request's route; false when the pool had no room (the caller answers 503).
  bool route(const std::shared_ptr<Context>& c);

  void readRequest();

  void readHeader();

  void onHeader(boost::system::error_code ec);

  void readBody();

  void onBody(boost::system::error_code ec);

  void refuse(boost::system::error_code ec);

  void onRequest();

  // While a request is in progress nothing is read; a peer that closes meanwhile is noticed here
  // so that its request is cancelled. Bytes that arrive (a pipelined request, TLS records) are
  // left for the next request and end the watch.
  void watchPeer();

  void handOver(const UpgradeHandler& h, Context& c);

  void onHandled(Reply r);

  static Conn& of(void* user) { return *static_cast<Conn*>(user); }

  void startH2();

  void onH2Header(std::int32_t id, std::string_view name, std::string_view value);

  void onH2Data(std::int32_t id, std::string_view data);

  // The body of a stream must be in within the body time-out, as over HTTP/1.1.
  void awaitBody(std::int32_t id);

  void armBodyTimer();

  void startStream(std::int32_t id);

  void onH2Handled(std::int32_t id, Reply r);

  void submitReply(std::int32_t id, const Reply& r);

  // Replies that have sent nothing for the send time-out because the peer gives no window are
  // reset.
  void armWindowTimer();

  // Running while a handler of a stream is; otherwise the connection waits on its peer (for
  // requests, their bodies, or window for the replies) and may make room at the cap.
  void updateH2Stage();

  // A frame that carried nothing; false once the budget is spent (GOAWAY submitted).
  bool emptyFrame();

  void h2GoAway();

  void armIdle(std::chrono::steady_clock::duration after);

  void h2Read();

  void h2Flush();
};

}  // namespace detail
}  // namespace qor::http
