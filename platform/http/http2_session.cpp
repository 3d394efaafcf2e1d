// HTTP/2 on a TLS connection that agreed on "h2" by ALPN.
#include "platform/http/connection.h"

namespace qor::http::detail {

void Conn::startH2() {
  tcp().expires_never();
  readBuf = std::make_unique<std::array<unsigned char, 16384>>();
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0 || nghttp2_option_new(&opt) != 0) {
    if (cbs) nghttp2_session_callbacks_del(cbs);
    return close();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Conn& c = of(u);
      c.streams[f->hd.stream_id];
      c.updateH2Stage();
      c.heard();
      c.lastActivity = std::chrono::steady_clock::now();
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
    Conn& c = of(u);
    if ((f->hd.type == NGHTTP2_DATA && f->hd.length == f->data.padlen && !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) ||
        f->hd.type == NGHTTP2_PRIORITY) {
      if (!c.emptyFrame()) return 0;
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.startStream(f->hd.stream_id);
    } else if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c.awaitBody(f->hd.stream_id);
    } else if (f->hd.type == NGHTTP2_RST_STREAM) {
      auto it = c.streams.find(f->hd.stream_id);
      if (it != c.streams.end() && !it->second.replied) ++c.peerResets;
      if (c.peerResets > c.completed + kMaxConcurrentStreams) {
        // Ended before its streams make more work.
        nghttp2_session_terminate_session(c.h2, NGHTTP2_ENHANCE_YOUR_CALM);
        c.h2Terminated = true;
      }
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
    auto it = of(u).streams.find(id);
    if (it == of(u).streams.end()) return 0;
    Conn& c = of(u);
    // A reset before the reply: the request is cancelled (a queued one never runs).
    if (auto ex = std::move(it->second.exchange)) ex->cancel();
    c.streams.erase(it);
    c.updateH2Stage();
    c.lastActivity = std::chrono::steady_clock::now();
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

void Conn::onH2Header(std::int32_t id, std::string_view name, std::string_view value) {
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

void Conn::onH2Data(std::int32_t id, std::string_view data) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Stream& st = it->second;
  lastActivity = std::chrono::steady_clock::now();
  heard();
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

void Conn::awaitBody(std::int32_t id) {
  auto it = streams.find(id);
  if (it == streams.end() || it->second.started) return;
  it->second.bodyDue = std::chrono::steady_clock::now() + limits().bodyTimeout;
  armBodyTimer();
}

void Conn::armBodyTimer() {
  if (bodyTimerArmed || closed) return;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [id, st] : streams) {
    if (st.bodyDue && (!next || *st.bodyDue < *next)) next = st.bodyDue;
  }
  if (!next) return;
  bodyTimerArmed = true;
  bodyTimer.expires_at(*next);
  bodyTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->bodyTimerArmed = false;
    if (ec || self->closed) return;
    const auto now = std::chrono::steady_clock::now();
    bool late = false;
    for (auto& [id, st] : self->streams) {
      if (!st.bodyDue || *st.bodyDue > now) continue;
      st.bodyDue.reset();
      late = true;
      nghttp2_submit_rst_stream(self->h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (late) {
      self->sh.state->bodyLog.write(self->sh.options->errorLog,
                                    self->name() + ": request body from " + self->peer + " not complete within " +
                                        durationText(self->limits().bodyTimeout) + "; stream reset");
      self->h2Flush();
    }
    self->armBodyTimer();
  });
}

void Conn::startStream(std::int32_t id) {
  auto it = streams.find(id);
  if (it == streams.end() || it->second.started) return;
  Stream& st = it->second;
  st.started = true;
  setStage(Stage::Running);
  st.bodyDue.reset();
  if (st.refuse) {
    submitReply(id, {st.refuse,
                     {{"Content-Type", "text/plain; charset=utf-8"}},
                     std::make_shared<const std::string>(st.refuse == 413 ? "Request Entity Too Large"
                                                                          : "Request Header Fields Too Large")});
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

void Conn::onH2Handled(std::int32_t id, Reply r) {
  lastActivity = std::chrono::steady_clock::now();
  if (closed) return close();
  auto it = streams.find(id);
  if (it == streams.end() || it->second.replied) return;  // the peer reset the stream meanwhile
  submitReply(id, r);
  h2Flush();
}

void Conn::submitReply(std::int32_t id, const Reply& r) {
  Stream& st = streams[id];
  st.replied = true;
  ++completed;
  st.exchange.reset();
  const bool head = st.method == "HEAD";
  if (!head && r.body && !r.body->empty()) st.reply = r.body;
  const std::size_t length = st.reply ? st.reply->size() : 0;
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
    if (n > 0) s.progress = std::chrono::steady_clock::now();
    if (s.sent == s.reply->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  // nghttp2 copies the names and values; the body is read from the stream as the peer's window
  // lets it go out.
  st.progress = std::chrono::steady_clock::now();
  if (nghttp2_submit_response(h2, id, nv.data(), nv.size(), length ? &body : nullptr) != 0) {
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  updateH2Stage();
  if (length) armWindowTimer();
}

namespace {

// A reply with bytes still to go out, not yet given up.
bool replyPending(const Conn::Stream& st) { return st.reply && !st.stalled && st.sent < st.reply->size(); }

}  // namespace

void Conn::armWindowTimer() {
  if (windowTimerArmed || closed) return;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [id, st] : streams) {
    if (replyPending(st) && (!next || st.progress < *next)) next = st.progress;
  }
  if (!next) return;
  windowTimerArmed = true;
  windowTimer.expires_at(*next + limits().sendTimeout);
  windowTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->windowTimerArmed = false;
    if (ec || self->closed) return;
    const auto now = std::chrono::steady_clock::now();
    bool late = false;
    for (auto& [id, st] : self->streams) {
      if (!replyPending(st) || now - st.progress < self->limits().sendTimeout) continue;
      st.stalled = true;
      late = true;
      nghttp2_submit_rst_stream(self->h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (late) {
      self->sh.state->windowLog.write(self->sh.options->errorLog, self->name() + ": reply to " + self->peer +
                                                                      " not taken within " +
                                                                      durationText(self->limits().sendTimeout) +
                                                                      " (no flow-control window); stream reset");
      self->h2Flush();
    }
    self->armWindowTimer();
  });
}

void Conn::updateH2Stage() {
  if (!h2) return;
  const bool connectionWindow = nghttp2_session_get_remote_window_size(h2) > 0;
  auto stage = Stage::Idle;
  for (const auto& [id, st] : streams) {
    if (!st.started) {
      stage = Stage::Receiving;
    } else if (!st.replied ||
               (replyPending(st) && connectionWindow && nghttp2_session_get_stream_remote_window_size(h2, id) > 0)) {
      // A handler runs, or a reply goes out as fast as the peer reads it.
      return setStage(Stage::Running);
    }
  }
  setStage(stage);
}

bool Conn::emptyFrame() {
  if (h2Terminated) return false;
  if (++emptyFrames <= completed + kEmptyFrameBudget) return true;
  sh.state->emptyLog.write(sh.options->errorLog, name() + ": " + peer + " sent " + std::to_string(emptyFrames) +
                                                     " frames that carry nothing; connection ended");
  nghttp2_session_terminate_session(h2, NGHTTP2_ENHANCE_YOUR_CALM);
  h2Terminated = true;
  return false;
}

void Conn::h2GoAway() {
  if (!h2 || closed || h2Terminated) return;
  h2Terminated = true;
  nghttp2_submit_goaway(h2, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2), NGHTTP2_NO_ERROR, nullptr,
                        0);
  h2Flush();
}

void Conn::armIdle(std::chrono::steady_clock::duration after) {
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

void Conn::h2Read() {
  tls->async_read_some(asio::buffer(*readBuf),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                         if (ec || self->closed) return self->close();
                         const auto rv = nghttp2_session_mem_recv(self->h2, self->readBuf->data(), n);
                         if (rv < 0) return self->close();
                         self->updateH2Stage();  // the peer may have opened or closed its window
                         self->h2Flush();
                         if (self->closed) return;
                         if (nghttp2_session_want_read(self->h2)) self->h2Read();
                       });
}

void Conn::h2Flush() {
  if (closed || writing) return;
  writeBuf.clear();
  while (writeBuf.size() < 64 * 1024) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(h2, &data);
    if (n < 0) return close();
    if (n == 0) break;
    writeBuf.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  updateH2Stage();
  if (writeBuf.empty()) {
    std::string().swap(writeBuf);  // nothing to send: an idle connection holds no buffer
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

}  // namespace qor::http::detail
