// The connection core behind every listener of the server: its socket or TLS stream, its timers,
// its place under the connection cap, and the protocol session it runs (http1_session.h,
// http2_session.h, or a websocket's hand-over). Internal to qor_http.
#pragma once

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/http/address.h"
#include "platform/http/body_budget.h"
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

struct Conn;

// The time-outs of the connections on one event loop: each connection keeps its one deadline
// (headers, body, idle keep-alive, a reply being sent, the TLS handshake) as a time point, and
// one timer a loop checks them. The timer is set for the earliest deadline or a tick from now,
// whichever is sooner, so moving a deadline that lies more than a tick away costs no system call;
// a sooner one sets the timer earlier. Used on its loop only.
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  static constexpr std::chrono::seconds kTick{1};

  explicit Deadlines(asio::io_context& io) : timer_(io) {}
  void set(Conn& c, Clock::time_point due);
  // The connection closed: it is no longer checked.
  void drop(Conn& c);

 private:
  void arm(Clock::time_point at);
  void check();

  asio::steady_timer timer_;
  Clock::time_point armed_ = kNever;
  std::vector<Conn*> conns_;  // each at its Conn::deadlineSlot
  std::vector<std::shared_ptr<Conn>> due_;
};

// One listening period: from start to shutdown. One event loop an I/O thread, each connection on
// one of them in turn: loops of their own do not contend for one scheduler's lock as threads
// sharing a loop do. The threads end by themselves once the acceptor is closed, the loops are
// let go and the last connection is gone.
struct Listener {
  explicit Listener(int threads) {
    for (int i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      keep.push_back(asio::make_work_guard(*loops.back()));
      deadlines.push_back(std::make_unique<Deadlines>(*loops.back()));
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<Deadlines>> deadlines;  // one for each loop
  // Keeps every loop running until shutdown, connections or not.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::atomic<unsigned> nextLoop{0};
  asio::io_context& acceptLoop() { return *loops.front(); }
  std::size_t pickLoop() { return nextLoop++ % loops.size(); }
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
  // connection also counts its own on the pool (Conn::pooled): that count is only used on the
  // connection's loop, without a lock, and keeps the connection in `sessions` until they are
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
  // Request bodies that wait for room under a ceiling, and those refused for want of it.
  ThrottledLog ceilingLog, roomLog;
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

struct Reply {
  int status = 200;
  Headers headers;
  Body body;
};

// The lines of a body waiting for room and of one refused for want of it (throttled).
void logCeiling(const Shared& sh, const std::string& peer, std::size_t bytes, bool connection);
void logNoRoom(const Shared& sh, const std::string& peer);

// Tunes the process's allocator for the server's large, short-lived buffers (request bodies);
// once, however many servers start.
void keepLargeBlocksOutOfTheHeap();

// Runs the request's route, looked up once (`route`), and hands what it answers to the request's
// responder (unless the handler deferred it). Inline routes run here, on the connection's loop;
// the others on the pool, after which `back` runs on the loop. False when the pool's queue was
// full (the route did not run).
template <typename Done>
bool runRoute(const Shared& sh, const asio::any_io_executor& ex, const std::shared_ptr<Context>& c,
              const Router::Match& route, Done back) {
  auto call = [sh, c, route] {
    auto& st = *sh.state;
    ++st.handlers;
    try {
      route.answer(*c);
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
  if (route.run == Run::Inline) {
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

class Http1Session;    // http1_session.h
class Http2Session;    // http2_session.h
struct UpgradedState;  // http1_session.h

// One accepted connection: the TLS handshake when the listener has TLS, then the session of the
// protocol agreed: HTTP/1.1 requests one after another (which may hand the connection over to a
// websocket), or HTTP/2 when ALPN agreed on "h2". Every member, and the session's, is used on the
// connection's loop only.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Shared s, tcp::socket socket, Deadlines& deadlines);
  ~Conn();

  Shared sh;
  // The connection's event loop, which one thread runs, so that its handlers never overlap
  // without a lock or any bookkeeping on every step.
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
  int pooled = 0;  // handlers of this connection queued or running on the pool
  // HTTP/2: bytes of request bodies its streams hold (their leases give them back from any thread).
  std::atomic<std::size_t> bodyHeld{0};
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
  asio::steady_timer idleTimer;  // a TLS peer's first bytes; a body's wait for room; HTTP/2's idle time-out

  // The deadline of what the connection waits for now (see Deadlines): HTTP/1.1's headers, body,
  // idle keep-alive and reply, the TLS handshake, an HTTP/2 write.
  Deadlines& deadlines;
  std::size_t deadlineSlot = static_cast<std::size_t>(-1);
  Deadlines::Clock::time_point due = Deadlines::kNever;
  // The stream was closed at its deadline: what was waiting on it ends with an error that
  // timedOut() tells from others.
  bool expired = false;
  // What the deadline waits for: the peer's bytes (or the handshake), or the peer to take ours.
  enum class Wait { Peer, Send };
  Wait dueFor = Wait::Peer;
  void expireAfter(std::chrono::milliseconds d, Wait w = Wait::Peer) { expireAt(Deadlines::Clock::now() + d, w); }
  void expireAt(Deadlines::Clock::time_point at, Wait w = Wait::Peer) {
    dueFor = w;
    if (!closed) deadlines.set(*this, at);
  }
  void expireNever() { due = Deadlines::kNever; }
  // The deadline passed (Deadlines' check, on the loop).
  void deadlinePassed();
  bool timedOut(const boost::system::error_code& ec) const { return expired || isTimeout(ec); }
  // The send time-out's measure of progress. A write to a slow reader may wait long for room in
  // the kernel's (large) send buffer while the kernel keeps sending: sendStarted() once a write is
  // handed to the socket, then at each expiry sendProgressed() tells whether the peer has
  // acknowledged some of what the kernel holds since the last look.
  void sendStarted();
  bool sendProgressed();
  std::optional<std::size_t> unacknowledged;

  // The session of the protocol agreed; one of them once it started. An HTTP/1.1 session that
  // handed its stream over to a websocket stays, with nothing left in it, beside `upgraded`.
  std::unique_ptr<Http1Session> http1;
  std::unique_ptr<Http2Session> http2;
  std::unique_ptr<UpgradedState> upgraded;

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

  // A responder whose reply comes back to this connection's loop, to `deliver`.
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

  // The HTTP/1.1 session gives the stream to the upgrade's owner; the connection stays counted
  // until the slot in `up` is dropped.
  void handOver(const UpgradeHandler& h, Context& c, std::unique_ptr<UpgradedStream> up);
};

}  // namespace detail
}  // namespace qor::http
