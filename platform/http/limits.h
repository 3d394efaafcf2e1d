// Connection limits and time-outs shared by every listener of the service (HTTP, HTTPS, the one
// that carries socket.io, whose engine keeps its own in platform/socketio), and a log line that
// is written at most once a minute. Header-only, so any server of the process can use it.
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
};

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
