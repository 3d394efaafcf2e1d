// Connection limits and time-outs shared by every listener of the service (HTTP, HTTPS,
// socket.io), and a log line that is written at most once a minute. Header-only, so any server
// of the process can use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qor::http {

// A page on any origin can reach loopback, and a stuck client can open connections that send
// nothing: these keep such peers from holding the server's resources for ever. None of them
// cuts a request whose handler is running.
inline constexpr std::chrono::seconds kHeaderTimeout{30};        // first byte to end of headers
inline constexpr std::chrono::seconds kBodyTimeout{60};          // end of headers to end of body
inline constexpr std::chrono::seconds kIdleTimeout{120};         // keep-alive with nothing in progress
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};  // accept to agreed TLS session
inline constexpr std::chrono::seconds kSendTimeout{30};          // a reply the peer does not take
// At the cap a connection that runs no request (idle before still-waiting, the longest in its
// stage first) is closed to admit a new one; with none such, the new one is refused (a reset).
// An idle keep-alive connection gives its buffers back after a second, so a crowd of a thousand
// clients that each keep one open fits with room to spare.
inline constexpr std::size_t kMaxConnections = 2048;
inline constexpr std::size_t kHeaderLimit = 64 * 1024;  // header fields, h2 header list
// The request line (h2: :path) on its own: a page that can only GET (JSONP) sends a photo in
// the query, and browsers send URLs up to 2 MB.
inline constexpr std::size_t kRequestLineLimit = 2 * 1024 * 1024;
inline constexpr unsigned kMaxConcurrentStreams = 100;  // per HTTP/2 connection
// HTTP/2 frames that carry nothing (empty DATA, empty header blocks, invalid frames, PRIORITY)
// that a connection may send beyond one a stream completed; past it the connection is ended.
inline constexpr unsigned kEmptyFrameBudget = 100;
// The process's one handler pool (handler_pool.h): the routes that may wait (the reader lock, a
// capture) of every HTTP server run on at most kHandlerThreads of its threads at once, and
// kHandlerQueue requests may wait for one; beyond the queue a request answers 503 at once. The
// ordered tasks (socket.io's event handlers and reaper) take no place in that queue and are never
// refused; while every route thread is busy they run on up to kOrderedThreads more threads.
inline constexpr int kHandlerThreads = 16;
inline constexpr std::size_t kHandlerQueue = 256;
inline constexpr int kOrderedThreads = 4;
// Request bodies larger than this answer 413.
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
// What the process holds of request bodies at once, over every server, and what one HTTP/2
// connection's streams may hold of it. A body is admitted by its declared length (the body limit
// when it declares none) when that fits under both; until it does, nothing of it is read (HTTP/2:
// its stream gets no window). One that finds no room within the body time-out answers 503 with
// Retry-After.
inline constexpr std::size_t kBodyCeiling = 256 * 1024 * 1024;
inline constexpr std::size_t kConnectionBodyCeiling = 2 * kBodyLimit;
inline constexpr std::chrono::seconds kRetryAfter{5};

// The socket.io port: the engine.io sessions (pages) it serves at once, beyond which a handshake
// answers engine.io's error. A session that has not polled within the grace after its handshake
// is a page gone or a flood, and may be closed to make room; a live one never is.
inline constexpr std::size_t kSocketioSessions = 1000;
inline constexpr std::chrono::seconds kSocketioFirstPollGrace{10};
// Its connections: a polling page holds its long poll and opens another for each post, so twice
// the sessions, and a margin for handshakes and refusals beside them.
inline constexpr std::size_t kSocketioConnections = 2 * kSocketioSessions + 64;
// The descriptors the process asks for (its soft limit raised as far as the hard one lets): enough
// for that cap and every other listener's.
inline constexpr std::size_t kDescriptorsWanted = 1 << 16;
// engine.io's ping: the client pings every interval and a session not heard from within interval
// and time-out is closed ("ping timeout"). Both are sent to the client in the "open" packet.
inline constexpr std::chrono::seconds kSocketioPingInterval{25};
inline constexpr std::chrono::seconds kSocketioPingTimeout{60};
// Bytes that may wait to be sent to one session or websocket (a poll not yet made, a websocket the
// peer does not read); beyond, the session closes as a transport error.
inline constexpr std::size_t kSocketioMaxQueued = 1024 * 1024;
// A POST body or websocket message; more: 413, or the websocket closes.
inline constexpr std::size_t kSocketioPayloadLimit = 1024 * 1024;

struct Limits {
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds tlsHandshakeTimeout = kTlsHandshakeTimeout;
  std::chrono::milliseconds sendTimeout = kSendTimeout;
  std::size_t maxConnections = kMaxConnections;
  std::size_t headerLimit = kHeaderLimit;
  std::size_t requestLineLimit = kRequestLineLimit;
  std::size_t bodyLimit = kBodyLimit;
  std::size_t connectionBodyCeiling = kConnectionBodyCeiling;
  unsigned maxConcurrentStreams = kMaxConcurrentStreams;
  unsigned emptyFrameBudget = kEmptyFrameBudget;
  // The socket.io port's own
  std::size_t sessions = kSocketioSessions;
  std::chrono::milliseconds firstPollGrace = kSocketioFirstPollGrace;
  std::chrono::milliseconds pingInterval = kSocketioPingInterval;
  std::chrono::milliseconds pingTimeout = kSocketioPingTimeout;
  std::size_t maxQueued = kSocketioMaxQueued;
};

// The socket.io port's limits: the shared time-outs, its own connection cap and payload limit.
inline Limits socketioLimits() {
  Limits l;
  l.maxConnections = kSocketioConnections;
  l.bodyLimit = kSocketioPayloadLimit;
  return l;
}

// Writes a line through `sink` unless this object wrote one less than `every` ago; the lines
// it swallows are counted and named in the next one written.
class ThrottledLog {
 public:
  explicit ThrottledLog(std::chrono::steady_clock::duration every = std::chrono::minutes(1)) : every_(every) {}

  void write(const std::function<void(std::string_view)>& sink, std::string_view line) {
    std::string text;
    {
      std::lock_guard lock(m_);
      const auto now = std::chrono::steady_clock::now();
      if (written_ && now - last_ < every_) {
        ++swallowed_;
        return;
      }
      written_ = true;
      last_ = now;
      text = line;
      if (swallowed_) text += " (" + std::to_string(swallowed_) + " more since the last report)";
      swallowed_ = 0;
    }
    if (sink) sink(text);
  }

 private:
  std::mutex m_;
  std::chrono::steady_clock::duration every_;
  std::chrono::steady_clock::time_point last_{};
  bool written_ = false;
  unsigned long swallowed_ = 0;
};

}  // namespace qor::http
