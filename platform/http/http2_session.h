// The HTTP/2 session of a TLS connection that agreed on "h2": the nghttp2 session, its streams,
// its read and write buffers, the body and window timers, and the counters of abuse.
#pragma once

#include "platform/http/connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <deque>
#include <map>

namespace qor::http::detail {

class Http2Session {
 public:
  struct Stream {
    std::string method, path, authority;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t headerBytes = 0;
    std::string body;
    std::optional<std::size_t> declared;  // its content-length
    int refuse = 0;                       // 413 or 431 once the request is over a limit, 503 with no room for its body
    bool started = false;
    bool replied = false;
    bool resetAfterReply = false;  // its body still coming: ended once the refusal is sent
    std::optional<std::chrono::steady_clock::time_point> bodyDue;  // headers in, body still coming
    // Its body waits for room under the ceilings (no window for it meanwhile); `preread` bytes of
    // it came before the peer had our settings.
    bool waiting = false;
    std::size_t need = 0, preread = 0;
    Lease lease;  // the body's place under the ceilings
    std::shared_ptr<Responder> exchange;
    Body reply;  // held until sent, shared with other replies of the same file
    std::size_t sent = 0;
    // Since when the peer's window for its reply (the stream's or the connection's) is at or
    // below zero.
    std::optional<std::chrono::steady_clock::time_point> noWindowSince;
    bool stalled = false;  // reset for want of window
  };

  explicit Http2Session(Conn& conn);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Sends the settings and reads frames; closes the connection when nghttp2 cannot start.
  void start();
  // GOAWAY, then the open streams finish.
  void goAway();
  // The send time-out passed: a write still in flight ends the connection.
  void sendTimedOut();
  // The connection closed: the timers stop, the streams' requests are cancelled.
  void closed();

 private:
  // A timer of one kind of stream time-out, and whether it waits now.
  struct StreamTimer {
    explicit StreamTimer(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool armed = false;
  };

  static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }
  std::shared_ptr<Conn> keep() { return conn_.shared_from_this(); }

  void onHeader(std::int32_t id, std::string_view name, std::string_view value);
  void onData(std::int32_t id, std::string_view data);
  // The body of a stream must be in within the body time-out, as over HTTP/1.1.
  void awaitBody(std::int32_t id);
  void armBodyTimer();
  // One time-out of the streams on one timer: armed for the earliest due time (`due(st)`, empty
  // for a stream not waiting); when it fires, each stream due by then is marked (`expire(id, st)`)
  // and reset unless it answered instead, `late()` logs once for those reset, and the timer is
  // armed for the rest.
  template <typename Due, typename Expire, typename Late>
  void armStreamTimer(StreamTimer& t, Due due, Expire expire, Late late);
  // Admits the bodies that wait, in their order, while they fit under the connection's ceiling
  // and the process's; the first that does not waits for the process's room, or for bytes this
  // connection gives back.
  void admitWaiting();
  void admit(std::int32_t id, Stream& st, Lease lease);
  void granted(std::int32_t id, Lease lease);
  // Later, on the connection's loop: admits what now fits and sends what that needs.
  void wake();
  void startStream(std::int32_t id);
  void onHandled(std::int32_t id, Reply r);
  void submitReply(std::int32_t id, const Reply& r);
  // Replies that have sent nothing for the send time-out because the peer gives no window are
  // reset.
  void armWindowTimer();
  // Running while a handler of a stream is; otherwise the connection waits on its peer (for
  // requests, their bodies, or window for the replies) and may make room at the cap.
  void updateStage();
  // A frame that carried nothing; false once the budget is spent (GOAWAY submitted).
  bool emptyFrame();
  void armIdle(std::chrono::steady_clock::duration after);
  void read();
  void flush();
  // The send time-out of write number `write`: ends the connection unless the write is done or
  // the kernel has been sending meanwhile.

  Conn& conn_;  // owns the session
  nghttp2_session* h2_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool terminated_ = false;
  std::array<unsigned char, 16384> readBuf_;
  std::string writeBuf_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
  StreamTimer bodyTimer_;    // the body time-out of the streams
  StreamTimer windowTimer_;  // the send time-out of replies that wait for window
  // Streams whose bodies wait for room, in their order; the one of them that waits on the
  // process's room (ticketFor_) has the ticket.
  std::deque<std::int32_t> waiting_;
  BodyBudget::Ticket ticket_;
  std::int32_t ticketFor_ = 0;
  bool admitDue_ = false;       // a body came to wait: admitted after the frames read
  bool settingsAcked_ = false;  // the peer took our settings (a stream window of 0)
  // Streams the peer reset before their reply, and replies sent. A peer that resets streams
  // faster than they complete makes work without end; past the stream limit it is cut.
  std::uint64_t peerResets_ = 0, completed_ = 0;
  // Frames that carried nothing (an empty DATA frame that does not end its stream, an empty
  // header block, a header field without a name, an invalid frame, a PRIORITY frame). Each costs a
  // read and a parse; past a small budget beyond the streams completed the peer is told GOAWAY.
  std::uint64_t emptyFrames_ = 0;
};

}  // namespace qor::http::detail
