// A connection: its TLS handshake, its session's start, its stop and close, and its requests'
// way to their routes.
#include "platform/http/connection.h"

#include "platform/http/http1_session.h"
#include "platform/http/http2_session.h"
#include "platform/http/send_queue.h"

#include <cstdio>

#include "platform/process/process.h"

namespace qor::http::detail {

namespace {

// A crowd of at least this many connections gives its memory back once three quarters are gone.
constexpr std::size_t kTrimCrowd = 64;

// The allocator keeps the pages that a crowd of TLS connections freed, fragmented among the
// rest; without a trim the process would stay at its largest size for as long as it runs. The
// trim takes a while on a large heap (each arena is locked while it is walked), so it runs on a
// thread of its own rather than on an I/O thread, one at a time.
void releaseFreeHeap() {
  static std::atomic<bool> trimming{false};
  if (trimming.exchange(true)) return;
  try {
    std::thread([] {
      process::giveFreeHeapBack();
      trimming = false;
    }).detach();
  } catch (const std::system_error&) {
    trimming = false;  // out of threads: kept for the next crowd
  }
}

}  // namespace

void keepLargeBlocksOutOfTheHeap() {
  // Else after one burst of large request bodies every later one would come from the heap and
  // stay there once freed (400 MB after a few 15 MB bodies).
  static std::once_flag once;
  std::call_once(once, [] { process::keepLargeBlocksOutOfTheHeap(); });
}

namespace {

std::string mib(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

void logCeiling(const Shared& sh, const std::string& peer, std::size_t bytes, bool connection) {
  const auto& b = BodyBudget::instance();
  const std::string where = connection
                                ? "its HTTP/2 connection's ceiling of " + mib(sh.options->limits.connectionBodyCeiling)
                                : "the process's ceiling of " + mib(b.ceiling()) + " (" + mib(b.held()) + " held)";
  sh.state->ceilingLog.write(sh.options->errorLog, sh.listener->name + ": request bodies held reach " + where +
                                                       "; a body of " + std::to_string(bytes) + " bytes from " + peer +
                                                       " waits for room");
}

void logNoRoom(const Shared& sh, const std::string& peer) {
  sh.state->roomLog.write(sh.options->errorLog, sh.listener->name + ": no room for a request body from " + peer +
                                                    " within " + durationText(sh.options->limits.bodyTimeout) +
                                                    " (request bodies held at their ceiling); answered 503");
}

const std::string& httpDate() {
  thread_local std::string text;
  thread_local std::int64_t made = -1;
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const std::int64_t secs = now.time_since_epoch().count();
  if (secs == made) return text;
  made = secs;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  text = buf;
  return text;
}

void Deadlines::set(Conn& c, Clock::time_point due) {
  c.due = due;
  if (c.deadlineSlot == static_cast<std::size_t>(-1)) {
    c.deadlineSlot = conns_.size();
    conns_.push_back(&c);
  }
  if (due < armed_) arm(due);
}

void Deadlines::drop(Conn& c) {
  const std::size_t i = c.deadlineSlot;
  if (i == static_cast<std::size_t>(-1)) return;
  c.deadlineSlot = static_cast<std::size_t>(-1);
  c.due = kNever;
  Conn* last = conns_.back();
  conns_.pop_back();
  if (last != &c) {
    conns_[i] = last;
    last->deadlineSlot = i;
  }
  if (conns_.empty() && armed_ != kNever) {
    // Nothing left to check: a pending wait would keep the loop (and its thread) running.
    armed_ = kNever;
    timer_.cancel();
  }
}

void Deadlines::arm(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    armed_ = kNever;
    check();
  });
}

void Deadlines::check() {
  const auto now = Clock::now();
  for (Conn* c : conns_) {
    if (c->due <= now) {
      due_.push_back(c->shared_from_this());
    } else if (c->http1) {
      c->http1->release(now);
    }
  }
  // Each may close its connection (and leave conns_) or set a new deadline.
  for (auto& c : due_) {
    if (c->due > now) continue;
    c->due = kNever;
    c->deadlinePassed();
  }
  due_.clear();
  auto next = kNever;
  for (const Conn* c : conns_) next = std::min(next, c->due);
  if (next != kNever) arm(std::min(next, now + kTick));
}

Conn::Conn(Shared s, tcp::socket socket, Deadlines& d)
    : sh(std::move(s)),
      ex(socket.get_executor()),
      work(asio::prefer(socket.get_executor(), asio::execution::outstanding_work.tracked)),
      idleTimer(socket.get_executor()),
      deadlines(d) {
  // A TLS connection gets its TLS state (some 70 KB of buffers) once its peer sends something:
  // a crowd of connections that never do costs no more than plain ones.
  plain.emplace(std::move(socket));
}

Conn::~Conn() { deadlines.drop(*this); }

void Conn::start() {
  boost::system::error_code ec;
  auto ep = tcp().socket().remote_endpoint(ec);
  if (!ec) peer = endpointText(ep);
  if (!sh.listener->tls) {
    http1 = std::make_unique<Http1Session>(*this);
    return http1->start();
  }
  const auto due = std::chrono::steady_clock::now() + limits().tlsHandshakeTimeout;
  idleTimer.expires_at(due);
  idleTimer.async_wait([self = shared_from_this()](boost::system::error_code e) {
    if (e || self->closed || self->tls) return;
    self->logHandshakeTimeout();
    self->close();
  });
  plain->socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), due](boost::system::error_code e) {
    if (e || self->closed) return self->close();
    self->idleTimer.cancel();
    self->tls.emplace(std::move(*self->plain), *self->sh.listener->tls);
    self->plain.reset();
    self->expireAt(due);
    self->tls->async_handshake(asio::ssl::stream_base::server,
                               [self](boost::system::error_code ec) { self->onHandshake(ec); });
  });
}

void Conn::logHandshakeTimeout() {
  sh.state->handshakeLog.write(sh.options->errorLog, "http: TLS handshake from " + peer + " not done within " +
                                                         durationText(limits().tlsHandshakeTimeout) + "; closed");
}

void Conn::onHandshake(boost::system::error_code ec) {
  if (closed) return close();
  expireNever();
  if (ec) {
    if (timedOut(ec)) {
      logHandshakeTimeout();
    } else if (!sh.listener->stopping) {
      logError(*sh.options, "http: TLS handshake error from " + peer + ": " + ec.message());
    }
    return close();
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &len);
  if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
    http2 = std::make_unique<Http2Session>(*this);
    return http2->start();
  }
  http1 = std::make_unique<Http1Session>(*this);
  http1->start();
}

void Conn::sendStarted() { unacknowledged = unacknowledgedBytes(tcp().socket().native_handle()); }

bool Conn::sendProgressed() {
  const auto now = unacknowledgedBytes(tcp().socket().native_handle());
  const bool less = now && unacknowledged && *now < *unacknowledged;
  unacknowledged = now;
  return less;
}

void Conn::stop(bool force) {
  stopping = true;
  if (upgraded) {
    if (auto f = std::exchange(upgraded->onStop, nullptr)) f();
    return;
  }
  if (closed) return;
  if (force) return close();
  if (http2) return http2->goAway();
  if (!http1 || !http1->busy()) close();
}

void Conn::close() {
  if (!closed) {
    closed = true;
    boost::system::error_code ec;
    idleTimer.cancel();
    deadlines.drop(*this);
    if (!upgraded) {
      tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
      tcp().close();
    }
    // The peer is gone: requests in progress are cancelled (a queued one never runs).
    if (http1) http1->closed();
    if (http2) http2->closed();
  }
  // A handler still on the pool, or a websocket, keeps the connection counted until it is done.
  if (pooled > 0 || upgraded || finished) return;
  finished = true;
  auto self = shared_from_this();
  bool trim = false;
  {
    std::lock_guard lock(sh.state->m);
    auto& st = *sh.state;
    st.sessions.erase(self);
    if (picked) --st.reclaiming;
    if (st.crowd >= kTrimCrowd && st.sessions.size() <= st.crowd / 4) {
      trim = true;
      st.crowd = st.sessions.size();
    }
  }
  sh.state->cv.notify_all();
  if (trim) releaseFreeHeap();
}

void Conn::deadlinePassed() {
  if (closed) return;
  if (dueFor == Wait::Send) {
    // A write the peer has taken nothing of within the send time-out, HTTP/1.1 and HTTP/2 alike:
    // where what counts as progress is judged, before the connection is ended.
    if (http2) return http2->sendTimedOut();
  }
  // As the stream's own time-out does: closed, so that what waits on it ends.
  expired = true;
  boost::system::error_code ec;
  tcp().socket().close(ec);
}

bool Conn::route(const std::shared_ptr<Context>& c) {
  const Router::Match match = sh.router->match(*c);
  ++pooled;
  const bool ok = runRoute(sh, ex, c, match, [self = shared_from_this()] {
    --self->pooled;
    if (self->closed) self->close();
  });
  if (match.run == Run::Inline || !ok) --pooled;
  return ok;
}

}  // namespace qor::http::detail
