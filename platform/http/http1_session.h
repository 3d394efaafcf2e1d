// The HTTP/1.1 session of a connection: its read buffer and parser, the exchange in progress and
// its read/write loop; and what is left of a connection it handed over to a websocket.
#pragma once

#include "platform/http/connection.h"

namespace qor::http::detail {

// Beast's parser with the limit of the header fields on their own: its own limit covers the
// request line too, which may be far longer, and Beast cannot store a field of 64 KiB or more.
// It also tells whether a field that frames the body was folded over lines: the parser joins
// the lines, and what a peer in front of the server made of them cannot be known.
class RequestParser : public bhttp::request_parser<bhttp::string_body> {
 public:
  // `input`: the buffer the parser is given the header from.
  RequestParser(std::size_t headerLimit, const beast::flat_buffer& input) : headerLimit_(headerLimit), input_(input) {}
  bool foldedFraming() const { return foldedFraming_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    fieldBytes_ += nameString.size() + value.size() + 4;
    if (fieldBytes_ > headerLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::transfer_encoding || name == bhttp::field::content_length) {
      // A value folded onto the next line is handed over from the parser's own copy, or, when
      // the field's first line is empty, from the input after the line end.
      const char* in = static_cast<const char*>(input_.data().data());
      const char* v = value.data();
      if (v < in || v > in + input_.size()) {
        foldedFraming_ = true;
      } else {
        while (v > in && (v[-1] == ' ' || v[-1] == '\t')) --v;
        foldedFraming_ = foldedFraming_ || (v > in && v[-1] == '\n');
      }
    }
    get().insert(name, nameString, value);
  }
  std::size_t headerLimit_;
  const beast::flat_buffer& input_;
  std::size_t fieldBytes_ = 0;
  bool foldedFraming_ = false;
};

// Requests one after another on the connection's stream, each read, routed and answered before
// the next is read.
class Http1Session {
 public:
  explicit Http1Session(Conn& conn) : conn_(conn) {}

  void start() {
    boost::system::error_code ec;
    if (!conn_.tls) conn_.tcp().socket().non_blocking(true, ec);  // read and written at once where it can
    readRequest();
  }
  // Gives back the buffers of a connection that has waited for its next request for a tick.
  void release(Deadlines::Clock::time_point now);
  // From a complete request to its reply written: a stop waits for the reply.
  bool busy() const { return busy_; }
  // The connection closed: the request in progress is cancelled (a queued one never runs).
  void closed() {
    if (exchange_) exchange_->cancel();
    stopWaiting();
    lease_.reset();
  }

 private:
  void readRequest();
  void awaitRequest();
  void readHeader();
  void onHeader(boost::system::error_code ec);
  // The body's bytes under the process's ceiling, taken at once or waited for (reading nothing
  // meanwhile) for the body time-out at most; then its body is read.
  void admitBody();
  void granted(Lease lease);
  void stopWaiting();
  void readBodyInTime();
  void readBody();
  void onBody(boost::system::error_code ec);
  // Answers the status with Connection: close, then drains and closes (see drainThenClose).
  void refuse(int status);
  // TLS: our close_notify goes out first, without waiting for the peer's.
  template <typename Then>
  void closeNotifyThen(Then then);
  // After a refusal: the rest of what the peer sends is read and dropped, then the connection
  // closes (see http1_session.cpp).
  void drainThenClose();
  void drainSome();
  void onRequest();
  // While a request is in progress nothing is read; a peer that closes meanwhile is noticed here
  // so that its request is cancelled. Bytes that arrive (a pipelined request, TLS records) are
  // left for the next request and end the watch.
  void watchPeer();
  void onHandled(Reply r);
  // For a handler of this session: its connection, which owns it, kept alive until it runs.
  std::shared_ptr<Conn> keep() { return conn_.shared_from_this(); }

  Conn& conn_;  // owns the session
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Responder> exchange_;  // the request in progress
  bool busy_ = false;
  bool replying_ = false;  // the reply is being written
  bool firstRequest_ = true;
  bool waitingIdle_ = false;  // awaitRequest() waits
  bool releasing_ = false;    // its read is cancelled to release the buffers
  Deadlines::Clock::time_point idleSince_;
  std::string head_;            // the reply's status line and header
  std::string drain_;           // where drainSome() reads to
  Lease lease_;                 // the body's place under the ceiling, until its request is done
  BodyBudget::Ticket waiting_;  // the body waits for room
};

// A connection whose stream belongs to a websocket's owner: it stays counted until the owner
// drops its slot (Slot in http1_session.cpp), and tells the owner when the server stops.
struct UpgradedState {
  std::function<void()> onStop;
};

}  // namespace qor::http::detail
