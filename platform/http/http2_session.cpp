// HTTP/2 on a TLS connection that agreed on "h2" by ALPN.
#include "platform/http/http2_session.h"

namespace qor::http::detail {

namespace {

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

// A reply with bytes still to go out, not yet given up.
bool replyPending(const Http2Session::Stream& st) { return st.reply && !st.stalled && st.sent < st.reply->size(); }

// The window a stream's body gets once admitted (the protocol's default); until then it has none.
constexpr std::int32_t kStreamWindow = 65535;

// A content-length as HTTP/2 carries it: digits only (nghttp2 checks it against the DATA).
std::optional<std::size_t> lengthOf(std::string_view v) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

}  // namespace

Http2Session::Http2Session(Conn& conn) : conn_(conn), bodyTimer_(conn.ex), windowTimer_(conn.ex) {}

Http2Session::~Http2Session() {
  if (h2_) nghttp2_session_del(h2_);
}

void Http2Session::closed() {
  bodyTimer_.timer.cancel();
  windowTimer_.timer.cancel();
  if (ticket_) BodyBudget::instance().cancel(ticket_);
  ticket_.reset();
  for (auto& [id, st] : streams_) {
    st.lease.reset();  // what a stream holds of a body goes back now, not with the connection
    std::string().swap(st.body);
  }
  for (auto& [id, st] : streams_) {
    if (st.exchange) st.exchange->cancel();
  }
}

void Http2Session::start() {
  const Limits& limits = conn_.limits();
  conn_.expireNever();
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    if (cbs) nghttp2_session_callbacks_del(cbs);
    return conn_.close();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Http2Session& s = of(u);
      s.streams_[f->hd.stream_id];
      s.updateStage();
      s.conn_.heard();
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* u) {
        of(u).onHeader(f->hd.stream_id, std::string_view(reinterpret_cast<const char*>(name), namelen),
                       std::string_view(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
        of(u).onData(id, std::string_view(reinterpret_cast<const char*>(data), len));
        return 0;
      });
  // Header block fragments that carry nothing; an empty DATA frame is known once its padding is.
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, [](nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
    if ((hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) && hd->length == 0) of(u).emptyFrame();
    return 0;
  });
  // A header field without a name and the like: the field is ignored, and counted.
  nghttp2_session_callbacks_set_on_invalid_header_callback(
      cbs,
      [](nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t, void* u) {
        of(u).emptyFrame();
        return 0;
      });
  // A frame refused as invalid (nghttp2 resets its stream) counts as one that carried nothing.
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame*, int, void* u) {
        of(u).emptyFrame();
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
    Http2Session& s = of(u);
    if ((f->hd.type == NGHTTP2_DATA && f->hd.length == f->data.padlen && !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) ||
        f->hd.type == NGHTTP2_PRIORITY) {
      if (!s.emptyFrame()) return 0;
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s.startStream(f->hd.stream_id);
    } else if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s.awaitBody(f->hd.stream_id);
    } else if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK) && !s.settingsAcked_) {
      // Our stream window of 0 now holds, and nghttp2 took it off the streams admitted before:
      // they get theirs back.
      s.settingsAcked_ = true;
      for (auto& [id, st] : s.streams_) {
        if (st.lease && !st.started) nghttp2_session_set_local_window_size(s.h2_, NGHTTP2_FLAG_NONE, id, kStreamWindow);
      }
    } else if (f->hd.type == NGHTTP2_RST_STREAM) {
      auto it = s.streams_.find(f->hd.stream_id);
      if (it != s.streams_.end() && !it->second.replied) ++s.peerResets_;
      if (s.peerResets_ > s.completed_ + s.conn_.limits().maxConcurrentStreams) {
        // Ended before its streams make more work.
        nghttp2_session_terminate_session(s.h2_, NGHTTP2_ENHANCE_YOUR_CALM);
        s.terminated_ = true;
      }
    }
    return 0;
  });
  // A refusal sent before the peer's body is all in: the stream is ended, the rest not read.
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
    Http2Session& s = of(u);
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto it = s.streams_.find(f->hd.stream_id);
    if (it != s.streams_.end() && it->second.resetAfterReply) {
      nghttp2_submit_rst_stream(s.h2_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
    Http2Session& s = of(u);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    // A reset before the reply: the request is cancelled (a queued one never runs).
    if (auto ex = std::move(it->second.exchange)) ex->cancel();
    if (s.ticket_ && s.ticketFor_ == id) {
      BodyBudget::instance().cancel(s.ticket_);
      s.ticket_.reset();
      s.wake();
    }
    // What it sent while it waited is the connection's window again.
    if (it->second.preread) nghttp2_session_consume_connection(s.h2_, it->second.preread);
    s.streams_.erase(it);
    s.updateStage();
    s.lastActivity_ = std::chrono::steady_clock::now();
    return 0;
  });
  const std::size_t headerList = limits.requestLineLimit + limits.headerLimit;
  // Enough CONTINUATION frames (16 KiB each) for the longest path and the header list.
  nghttp2_option_set_max_continuations(opt, headerList / 16384 + 8);
  // Window is given for what the process has room to hold (onData, admit).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&h2_, cbs, this, opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opt);
  if (rv != 0) {
    h2_ = nullptr;
    return conn_.close();
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(headerList)},
      // A body is sent once it is admitted, which opens its window.
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
  };
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (conn_.stopping || conn_.sh.listener->stopping) goAway();
  armIdle(limits.idleTimeout);
  read();
  flush();
}

void Http2Session::onHeader(std::int32_t id, std::string_view name, std::string_view value) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& st = it->second;
  // The header list size as HTTP/2 counts it; the path has a limit of its own.
  if (name == ":path") {
    if (value.size() > conn_.limits().requestLineLimit) st.refuse = 431;
  } else {
    st.headerBytes += name.size() + value.size() + 32;
  }
  if (st.headerBytes > conn_.limits().headerLimit || st.refuse == 431) {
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
    if (name == "content-length") st.declared = lengthOf(value);
    st.headers.emplace_back(name, value);
  }
}

void Http2Session::onData(std::int32_t id, std::string_view data) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    nghttp2_session_consume_connection(h2_, data.size());
    return;
  }
  Stream& st = it->second;
  conn_.heard();
  if (st.waiting) {
    // Sent before the peer had our settings: kept, and its window given back once admitted.
    st.preread += data.size();
    st.body.append(data);
    return;
  }
  if (st.refuse || st.started) {
    // Dropped; the stream is ended once its refusal is sent.
    nghttp2_session_consume_connection(h2_, data.size());
    return;
  }
  if (st.body.size() + data.size() > conn_.limits().bodyLimit) {
    // Answered at once, as HTTP/1.1 does; the rest of the body is not taken.
    nghttp2_session_consume_connection(h2_, data.size());
    st.refuse = 413;
    st.resetAfterReply = true;
    std::string().swap(st.body);
    st.lease.reset();
    startStream(id);
    return;
  }
  nghttp2_session_consume(h2_, id, data.size());
  st.body.append(data);
}

void Http2Session::awaitBody(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.started) return;
  Stream& st = it->second;
  const auto& limits = conn_.limits();
  if (st.declared && *st.declared > limits.bodyLimit) {
    st.refuse = 413;
    st.resetAfterReply = true;
    return startStream(id);
  }
  st.need = st.declared ? *st.declared : limits.bodyLimit;
  st.waiting = true;
  waiting_.push_back(id);
  admitDue_ = true;
  st.bodyDue = std::chrono::steady_clock::now() + limits.bodyTimeout;
  armBodyTimer();
}

void Http2Session::admitWaiting() {
  admitDue_ = false;
  if (conn_.closed || ticket_) return;
  auto& budget = BodyBudget::instance();
  while (!waiting_.empty()) {
    const auto id = waiting_.front();
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.waiting) {
      waiting_.pop_front();
      continue;
    }
    Stream& st = it->second;
    if (conn_.bodyHeld + st.need > conn_.limits().connectionBodyCeiling) {
      return logCeiling(conn_.sh, conn_.peer, st.need, true);  // until this connection gives bytes back
    }
    Lease lease = budget.take(st.need);
    if (!lease) {
      logCeiling(conn_.sh, conn_.peer, st.need, false);
      std::weak_ptr<Conn> weak = conn_.shared_from_this();
      ticketFor_ = id;
      ticket_ = budget.wait(st.need, [weak, id](Lease l) {
        if (auto self = weak.lock()) {
          asio::post(self->ex, [self, id, l = std::move(l)]() mutable {
            if (self->http2) self->http2->granted(id, std::move(l));
          });
        }
      });
      return;
    }
    waiting_.pop_front();
    admit(id, st, std::move(lease));
  }
}

void Http2Session::admit(std::int32_t id, Stream& st, Lease lease) {
  st.waiting = false;
  const std::size_t n = lease->bytes();
  conn_.bodyHeld += n;
  lease->onRelease([weak = std::weak_ptr<Conn>(conn_.shared_from_this()), n] {
    if (auto self = weak.lock()) {
      self->bodyHeld -= n;
      if (self->http2) self->http2->wake();
    }
  });
  st.lease = std::move(lease);
  if (st.declared) st.body.reserve(st.need);
  // Its body time-out runs from here.
  st.bodyDue = std::chrono::steady_clock::now() + conn_.limits().bodyTimeout;
  if (st.preread) nghttp2_session_consume(h2_, id, std::exchange(st.preread, 0));
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, id, kStreamWindow);
}

void Http2Session::granted(std::int32_t id, Lease lease) {
  if (conn_.closed || !ticket_ || ticketFor_ != id) return;  // given back
  ticket_.reset();
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.waiting && !waiting_.empty() && waiting_.front() == id) {
    waiting_.pop_front();
    admit(id, it->second, std::move(lease));
  }
  admitWaiting();
  flush();
}

void Http2Session::wake() {
  asio::post(conn_.ex, [self = keep(), this] {
    if (self->closed || !self->http2) return;
    admitWaiting();
    flush();
  });
}

template <typename Due, typename Expire, typename Late>
void Http2Session::armStreamTimer(StreamTimer& t, Due due, Expire expire, Late late) {
  if (t.armed || conn_.closed) return;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [id, st] : streams_) {
    const auto at = due(st);
    if (at && (!next || *at < *next)) next = at;
  }
  if (!next) return;
  t.armed = true;
  t.timer.expires_at(*next);
  t.timer.async_wait([self = keep(), this, &t, due, expire, late](boost::system::error_code ec) {
    t.armed = false;
    if (ec || self->closed) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::int32_t> expired;
    for (auto& [id, st] : streams_) {
      const auto at = due(st);
      if (at && *at <= now) expired.push_back(id);
    }
    bool reset = false;
    for (const auto id : expired) {
      auto it = streams_.find(id);
      if (it == streams_.end() || !expire(id, it->second)) continue;
      reset = true;
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (reset) late();
    if (!expired.empty()) flush();
    armStreamTimer(t, due, expire, late);
  });
}

void Http2Session::armBodyTimer() {
  armStreamTimer(
      bodyTimer_, [](const Stream& st) { return st.bodyDue; },
      [this](std::int32_t id, Stream& st) {
        st.bodyDue.reset();
        if (!st.waiting) return true;
        // No room came for it in time: refused, to be asked again later.
        st.waiting = false;
        std::string().swap(st.body);
        if (st.preread) nghttp2_session_consume_connection(h2_, std::exchange(st.preread, 0));
        if (ticket_ && ticketFor_ == id) {
          BodyBudget::instance().cancel(ticket_);
          ticket_.reset();
          wake();
        }
        logNoRoom(conn_.sh, conn_.peer);
        st.refuse = 503;
        st.resetAfterReply = true;
        startStream(id);
        return false;
      },
      [this] {
        conn_.sh.state->bodyLog.write(conn_.sh.options->errorLog,
                                      conn_.name() + ": request body from " + conn_.peer + " not complete within " +
                                          durationText(conn_.limits().bodyTimeout) + "; stream reset");
      });
}

void Http2Session::startStream(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.started) return;
  Stream& st = it->second;
  st.started = true;
  conn_.setStage(Conn::Stage::Running);
  st.bodyDue.reset();
  if (st.refuse) {
    Headers headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    if (st.refuse == 503) headers.emplace_back("Retry-After", std::to_string(kRetryAfter.count()));
    submitReply(id, {st.refuse, std::move(headers),
                     std::make_shared<const std::string>(st.refuse == 413   ? "Request Entity Too Large"
                                                         : st.refuse == 503 ? "Service Unavailable"
                                                                            : "Request Header Fields Too Large")});
    return;
  }
  auto headers = std::move(st.headers);
  if (!st.authority.empty()) headers.insert(headers.begin(), {"host", st.authority});
  st.exchange = conn_.makeResponder([id](Conn& self, Reply r) {
    if (self.http2) self.http2->onHandled(id, std::move(r));
  });
  auto c = std::make_shared<Context>(st.method, st.path, std::move(st.body), std::move(headers), st.exchange);
  if (st.lease) c->holdUntilDone(std::move(st.lease));
  if (!conn_.route(c)) {
    st.exchange->send(503, {{"Content-Type", "text/plain; charset=utf-8"}}, "Service Unavailable");
  }
}

void Http2Session::onHandled(std::int32_t id, Reply r) {
  lastActivity_ = std::chrono::steady_clock::now();
  if (conn_.closed) return conn_.close();
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.replied) return;  // the peer reset the stream meanwhile
  submitReply(id, r);
  flush();
}

void Http2Session::submitReply(std::int32_t id, const Reply& r) {
  Stream& st = streams_[id];
  st.replied = true;
  ++completed_;
  st.exchange.reset();
  // HEAD: the length GET's content would have, and no DATA (END_STREAM on the HEADERS).
  const std::size_t length = r.body ? r.body->size() : 0;
  if (st.method != "HEAD" && length) st.reply = r.body;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(r.status));
  bool dated = false;
  for (const auto& [k, v] : r.headers) {
    std::string lower = lowerCase(k);
    dated = dated || lower == "date";
    if (!connectionSpecific(lower)) fields.emplace_back(std::move(lower), v);
  }
  if (!dated) fields.emplace_back("date", httpDate());
  fields.emplace_back("content-length", std::to_string(length));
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
    const std::size_t n = std::min(length, s.reply->size() - s.sent);
    std::memcpy(buf, s.reply->data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.reply->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  // nghttp2 copies the names and values; the body is read from the stream as the peer's window
  // lets it go out.
  if (nghttp2_submit_response(h2_, id, nv.data(), nv.size(), st.reply ? &body : nullptr) != 0) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  updateStage();
}

void Http2Session::armWindowTimer() {
  armStreamTimer(
      windowTimer_,
      [this](const Stream& st) -> std::optional<std::chrono::steady_clock::time_point> {
        if (!replyPending(st) || !st.noWindowSince) return std::nullopt;
        return *st.noWindowSince + conn_.limits().sendTimeout;
      },
      [](std::int32_t, Stream& st) {
        st.stalled = true;
        return true;
      },
      [this] {
        conn_.sh.state->windowLog.write(conn_.sh.options->errorLog, conn_.name() + ": reply to " + conn_.peer +
                                                                        " not taken within " +
                                                                        durationText(conn_.limits().sendTimeout) +
                                                                        " (no flow-control window); stream reset");
      });
}

void Http2Session::updateStage() {
  if (!h2_) return;
  const bool connectionWindow = nghttp2_session_get_remote_window_size(h2_) > 0;
  // A write in flight is a reply going out.
  auto stage = writing_ ? Conn::Stage::Running : Conn::Stage::Idle;
  bool starved = false;
  for (auto& [id, st] : streams_) {
    if (!st.started) {
      if (stage == Conn::Stage::Idle) stage = Conn::Stage::Receiving;
    } else if (!st.replied) {
      stage = Conn::Stage::Running;  // a handler runs
    } else if (replyPending(st)) {
      // The send time-out of a reply runs only while the peer gives it no window; one that has
      // window goes out as fast as the peer reads.
      if (connectionWindow && nghttp2_session_get_stream_remote_window_size(h2_, id) > 0) {
        st.noWindowSince.reset();
        stage = Conn::Stage::Running;
      } else if (!st.noWindowSince) {
        st.noWindowSince = std::chrono::steady_clock::now();
        starved = true;
      }
    }
  }
  conn_.setStage(stage);
  if (starved) armWindowTimer();
}

bool Http2Session::emptyFrame() {
  if (terminated_) return false;
  if (++emptyFrames_ <= completed_ + conn_.limits().emptyFrameBudget) return true;
  conn_.sh.state->emptyLog.write(conn_.sh.options->errorLog, conn_.name() + ": " + conn_.peer + " sent " +
                                                                 std::to_string(emptyFrames_) +
                                                                 " frames that carry nothing; connection ended");
  nghttp2_session_terminate_session(h2_, NGHTTP2_ENHANCE_YOUR_CALM);
  terminated_ = true;
  return false;
}

void Http2Session::goAway() {
  if (!h2_ || conn_.closed || terminated_) return;
  terminated_ = true;
  nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2_), NGHTTP2_NO_ERROR, nullptr,
                        0);
  flush();
}

void Http2Session::armIdle(std::chrono::steady_clock::duration after) {
  conn_.idleTimer.expires_after(after);
  conn_.idleTimer.async_wait([self = keep(), this](boost::system::error_code ec) {
    if (ec || self->closed) return;
    const auto quiet = std::chrono::steady_clock::now() - lastActivity_;
    const auto limit = self->limits().idleTimeout;
    // A handler runs or a reply is still going out.
    const bool inProgress = writing_ || std::any_of(streams_.begin(), streams_.end(), [](const auto& st) {
                              return (st.second.started && !st.second.replied) || replyPending(st.second);
                            });
    if (!inProgress && self->pooled == 0 && quiet >= limit) {
      // Nothing in progress: tell the peer and end the session once that is sent.
      nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
      terminated_ = true;
      flush();
      return;
    }
    armIdle(quiet >= limit ? limit : limit - quiet);
  });
}

void Http2Session::read() {
  conn_.tls->async_read_some(asio::buffer(readBuf_),
                             [self = keep(), this](boost::system::error_code ec, std::size_t n) {
                               if (ec || self->closed) return self->close();
                               lastActivity_ = std::chrono::steady_clock::now();
                               const auto rv = nghttp2_session_mem_recv(h2_, readBuf_.data(), n);
                               if (rv < 0) return self->close();
                               if (admitDue_) admitWaiting();
                               updateStage();  // the peer may have opened or closed its window
                               flush();
                               if (self->closed) return;
                               if (nghttp2_session_want_read(h2_)) read();
                             });
}

void Http2Session::sendTimedOut() {
  if (!writing_) return;
  // The kernel still sending what it holds is progress: a large send buffer drains slowly.
  if (conn_.sendProgressed()) return conn_.expireAfter(conn_.limits().sendTimeout, Conn::Wait::Send);
  conn_.close();  // the peer takes nothing
}

void Http2Session::flush() {
  if (conn_.closed || writing_) return;
  writeBuf_.clear();
  while (writeBuf_.size() < 64 * 1024) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) return conn_.close();
    if (n == 0) break;
    writeBuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  writing_ = !writeBuf_.empty();
  updateStage();
  if (writeBuf_.empty()) {
    std::string().swap(writeBuf_);  // nothing to send: an idle connection holds no buffer
    if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) conn_.close();
    return;
  }
  conn_.expireAfter(conn_.limits().sendTimeout, Conn::Wait::Send);
  asio::async_write(*conn_.tls, asio::buffer(writeBuf_),
                    [self = keep(), this](boost::system::error_code ec, std::size_t) {
                      writing_ = false;
                      self->expireNever();
                      if (ec || self->closed) return self->close();
                      lastActivity_ = std::chrono::steady_clock::now();  // output is progress too
                      flush();
                    });
  conn_.sendStarted();  // what the write's first bytes left in the kernel
}

}  // namespace qor::http::detail
