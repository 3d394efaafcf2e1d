// A small HTTP/2 client for tests (libnghttp2's client session over an Asio TLS stream, no
// certificate checks): requests are submitted at once and go out together on one connection;
// pump() exchanges frames until a condition holds or the time limit passes.
#pragma once

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <array>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing {

struct H2Reply {
  int status = 0;  // 0: no reply (yet)
  bool closed = false;
  std::uint32_t error = 0;  // RST_STREAM code
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
};

class H2Client {
 public:
  explicit H2Client(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30))
      : port_(port), limit_(limit), ssl_(boost::asio::ssl::context::tls_client), stream_(io_, ssl_) {}
  ~H2Client() {
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
    io_.restart();
    io_.run();  // lets a pending read end before the session goes
    if (session_) nghttp2_session_del(session_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // TLS with ALPN "h2" and "http/1.1", then the connection preface with `settings`. False on
  // failure or when the server agreed on something other than "h2"; `alpn` receives what it
  // agreed on.
  bool connect(std::string* alpn = nullptr, const std::vector<nghttp2_settings_entry>& settings = {}) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    stream_.next_layer().connect({asio::ip::address_v4::loopback(), port_}, ec);
    if (ec) return false;
    // As browsers do: with Nagle's algorithm the tail of each window's DATA waits for the
    // server's delayed ACK, 40 ms a window, and a 16 MiB upload takes longer than the pump limit.
    stream_.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(stream_.native_handle(), kProtos, sizeof kProtos);
    bool done = false;
    stream_.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
    io_.restart();
    io_.run_for(limit_);
    if (!done || ec) return false;
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &p, &len);
    const std::string agreed(reinterpret_cast<const char*>(p), len);
    if (alpn) *alpn = agreed;
    if (agreed != "h2") return false;

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                             size_t nl, const uint8_t* v, size_t vl, uint8_t, void* u) {
      auto& r = self(u).replies_[f->hd.stream_id];
      std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
      if (name == ":status") {
        r.status = std::stoi(value);
      } else {
        r.headers.emplace_back(std::move(name), std::move(value));
      }
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          self(u).replies_[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                           [](nghttp2_session*, int32_t id, uint32_t err, void* u) {
                                                             auto& r = self(u).replies_[id];
                                                             r.closed = true;
                                                             r.error = err;
                                                             return 0;
                                                           });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      if (f->hd.type == NGHTTP2_GOAWAY) {
        self(u).goAway_ = true;
        self(u).goAwayError_ = f->goaway.error_code;
      }
      if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) ++self(u).pingAcks_;
      return 0;
    });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    return flush();
  }

  // Our window for what the server sends on the whole connection, sent with the next pump() or
  // send().
  void connectionWindow(std::int32_t size) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, size);
  }

  // New settings (a flow-control window), sent with the next pump() or send().
  void settings(const std::vector<nghttp2_settings_entry>& entries) {
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries.data(), entries.size());
  }

  // Writes one frame as given, past the client's own session (which knows nothing of it), after
  // what the session has queued.
  bool rawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t id, const std::string& payload = {}) {
    if (!flush()) return false;
    std::string frame;
    const auto n = payload.size();
    for (const auto b : {n >> 16, n >> 8, n, std::size_t{type}, std::size_t{flags}})
      frame += static_cast<char>(b & 0xff);
    for (const int shift : {24, 16, 8, 0}) frame += static_cast<char>((static_cast<std::uint32_t>(id) >> shift) & 0xff);
    frame += payload;
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(frame), ec);
    if (ec) eof_ = true;
    return !ec;
  }

  // Queues a request; its reply is reply(id) once pump() has run.
  // `declared`: whether its content-length goes with it.
  std::int32_t submit(const std::string& method, const std::string& target, const std::string& body = {},
                      std::vector<std::pair<std::string, std::string>> extra = {}, bool declared = true) {
    const std::string authority = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", target}};
    if (!body.empty() && declared) fields.emplace_back("content-length", std::to_string(body.size()));
    for (auto& f : extra) fields.push_back(std::move(f));
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    auto source = std::make_unique<Body>(Body{body, 0, false});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = readBody;
    const auto id =
        nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), body.empty() ? nullptr : &provider, nullptr);
    if (id > 0) {
      sources_[id] = source.get();
      bodies_.push_back(std::move(source));
      replies_[id];
    }
    return id;
  }

  // Opens a request whose body follows later, in pieces (sendData); its headers go out with the
  // next pump() or send(). Without a length, none is declared.
  std::int32_t open(const std::string& method, const std::string& target, std::optional<std::size_t> contentLength) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", method},
                                                               {":scheme", "https"},
                                                               {":authority", "127.0.0.1:" + std::to_string(port_)},
                                                               {":path", target}};
    if (contentLength) fields.emplace_back("content-length", std::to_string(*contentLength));
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    const auto id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nv.data(), nv.size(), nullptr);
    if (id > 0) replies_[id];
    return id;
  }

  // Sends a piece of an opened request's body, leaving the stream open, and writes it out.
  bool sendData(std::int32_t id, const std::string& data) {
    bodies_.push_back(std::make_unique<Body>(Body{data, 0, true}));
    nghttp2_data_provider provider{};
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = readBody;
    return nghttp2_submit_data(session_, NGHTTP2_FLAG_NONE, id, &provider) == 0 && flush();
  }

  // A PING answered: the server has taken in every frame sent before it.
  bool ping() {
    const auto before = pingAcks_;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    return pump([&] { return pingAcks_ > before; });
  }

  // True when the server ends the connection within `limit`.
  bool endedWithin(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    pump([&] { return eof_ || std::chrono::steady_clock::now() >= until; });
    return eof_;
  }

  // Exchanges frames until `done` holds (true), or the time limit passes or the connection ends
  // (false). `done` is checked at least every 20 ms.
  bool pump(const std::function<bool()>& done) {
    namespace asio = boost::asio;
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    while (!done()) {
      if (!flush() || eof_) return done();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!reading_) {
        reading_ = true;
        stream_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code e, std::size_t k) {
          reading_ = false;
          if (e) {
            eof_ = true;
            return;
          }
          if (nghttp2_session_mem_recv(session_, buf_.data(), k) < 0) eof_ = true;
        });
      }
      io_.restart();
      io_.run_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    return flush() || done();
  }

  // Waits for the replies of every stream submitted so far.
  bool pumpAll() {
    return pump([&] {
      for (const auto& [id, r] : replies_) {
        if (!r.closed) return false;
      }
      return true;
    });
  }

  // Writes what is queued now, without waiting for anything.
  bool send() { return flush(); }

  // Cancels a stream (RST_STREAM); sent with the next pump() or send().
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    replies_[id].closed = true;
  }

  const H2Reply& reply(std::int32_t id) { return replies_[id]; }
  // How much of a submitted request's body went out.
  std::size_t bodySent(std::int32_t id) const { return sources_.count(id) ? sources_.at(id)->sent : 0; }
  bool goAway() const { return goAway_; }
  std::uint32_t goAwayError() const { return goAwayError_; }
  bool ended() const { return eof_; }  // the server closed the connection

 private:
  struct Body {
    std::string data;
    std::size_t sent;
    bool keepOpen;  // the stream stays open after this piece
  };
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto& b = *static_cast<Body*>(src->ptr);
    const std::size_t n = std::min(length, b.data.size() - b.sent);
    std::copy_n(b.data.data() + b.sent, n, buf);
    b.sent += n;
    if (b.sent == b.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF | (b.keepOpen ? NGHTTP2_DATA_FLAG_NO_END_STREAM : 0);
    return static_cast<ssize_t>(n);
  }
  static H2Client& self(void* u) { return *static_cast<H2Client*>(u); }

  bool flush() {
    for (;;) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      boost::system::error_code ec;
      boost::asio::write(stream_, boost::asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) {
        eof_ = true;
        return false;
      }
    }
  }

  std::uint16_t port_;
  std::chrono::milliseconds limit_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Reply> replies_;
  std::vector<std::unique_ptr<Body>> bodies_;
  std::map<std::int32_t, const Body*> sources_;
  std::array<uint8_t, 16384> buf_{};
  bool goAway_ = false;
  std::uint32_t goAwayError_ = 0;
  int pingAcks_ = 0;
  bool reading_ = false;
  bool eof_ = false;
};

}  // namespace qor::testing
