/*
 * Implements the test HTTP client on Boost.Beast and a bare TCP connection on Boost.Asio. Client
 * has its own io_context and runs it to completion after each asynchronous step, so each call
 * blocks while the stream's expiry bounds it. Any failed step throws from Impl::run. request turns
 * that into status 0 and drops the connection, so the next call reconnects. RawConnection makes
 * only blocking calls and goes non-blocking only while it watches for the server's end.
 */
#include "cmake/tests/HttpClient.h"

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace qor::testing {

namespace {

bool sameName(const std::string& a, const std::string& b) { return boost::beast::iequals(a, b); }

// The context of every RawConnection's socket: they make only synchronous calls, so nothing
// runs it, and one serves a thousand connections as well as one.
boost::asio::io_context& rawContext() {
  // Built on first use and kept until exit, so it outlives every socket made on it.
  static boost::asio::io_context io;
  return io;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return {};
}

bool Reply::has(const std::string& name) const {
  for (const auto& h : headers)
    if (sameName(h.first, name)) return true;
  return false;
}

struct Client::Impl {
  Impl(std::uint16_t port, bool tls, std::chrono::milliseconds limit)
      : port(port), tls(tls), limit(limit), ssl(boost::asio::ssl::context::tls_client) {
    // The server's certificate is not checked, so self-signed test certificates connect.
    ssl.set_verify_mode(boost::asio::ssl::verify_none);
  }

  // restart is needed because a context that ran out of work stays stopped, and a second run would
  // return at once. Handlers store their error in ec, which is checked only afterwards.
  void run(boost::system::error_code& ec) {
    io.restart();
    io.run();
    if (ec) throw boost::system::system_error(ec);
  }

  void open(std::string* alpn) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    stream = std::make_unique<boost::beast::tcp_stream>(io);
    // The connect and the handshake each get the full limit anew.
    stream->expires_after(limit);
    stream->async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [&](boost::system::error_code e) { ec = e; });
    run(ec);
    if (tls) {
      // The TLS layer refers to stream, so it must be destroyed first, as close does.
      tlsStream = std::make_unique<boost::beast::ssl_stream<boost::beast::tcp_stream&>>(*stream, ssl);
      // An HTTP/1.1 client: offering "h2" as well would let the server pick it.
      static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_set_alpn_protos(tlsStream->native_handle(), kProtos, sizeof kProtos);
      stream->expires_after(limit);
      tlsStream->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; });
      run(ec);
      if (alpn) {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(tlsStream->native_handle(), &p, &len);
        alpn->assign(reinterpret_cast<const char*>(p), len);
      }
    }
  }

  // The buffer is cleared so that no bytes read ahead from the old connection reach the next one.
  void close() {
    tlsStream.reset();
    stream.reset();
    buffer.clear();
  }

  std::uint16_t port;
  bool tls;
  std::chrono::milliseconds limit;
  boost::asio::io_context io;
  boost::asio::ssl::context ssl;
  std::unique_ptr<boost::beast::tcp_stream> stream;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream&>> tlsStream;
  boost::beast::flat_buffer buffer;
};

Client::Client(std::uint16_t port, bool tls, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>(port, tls, limit)) {}

Client::~Client() = default;

Reply Client::request(const std::string& method, const std::string& target, const std::string& body,
                      std::string* alpn) {
  namespace http = boost::beast::http;
  auto& d = *impl_;
  Reply r;
  try {
    // A kept connection is reused, so alpn is filled only by the request that opens it.
    if (!d.stream) d.open(alpn);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty()) req.body() = body;
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    // Raises the parser's body limit so that replies of up to 64 MiB are read.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD reply announces a body it does not send, and skip stops the parser from waiting for
    // it.
    if (method == "HEAD") parser.skip(true);
    // This one expiry covers both the write and the read.
    d.stream->expires_after(d.limit);
    boost::system::error_code ec;
    auto done = [&](boost::system::error_code e, std::size_t) { ec = e; };
    if (d.tls) {
      http::async_write(*d.tlsStream, req, done);
      d.run(ec);
      http::async_read(*d.tlsStream, d.buffer, parser, done);
    } else {
      http::async_write(*d.stream, req, done);
      d.run(ec);
      http::async_read(*d.stream, d.buffer, parser, done);
    }
    d.run(ec);
    auto res = parser.release();
    r.status = res.result_int();
    r.body = res.body();
    for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  } catch (const std::exception&) {
    d.close();
  }
  return r;
}

void Client::close() { impl_->close(); }

// Uses one connection per call, closed when c goes out of scope.
Reply get(std::uint16_t port, const std::string& target, bool tls) {
  Client c(port, tls);
  return c.get(target);
}

struct RawConnection::Impl {
  Impl() : socket(rawContext()) {}
  boost::asio::ip::tcp::socket socket;
  bool ok = false;
  bool ended = false;
  std::string received;
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  // A failed connect is recorded instead of thrown. closedWithin then returns false at once.
  impl_->socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  impl_->ok = !ec;
}

RawConnection::~RawConnection() = default;

bool RawConnection::ok() const { return impl_->ok; }

bool RawConnection::send(std::string_view data) {
  boost::system::error_code ec;
  boost::asio::write(impl_->socket, boost::asio::buffer(data), ec);
  return !ec;
}

bool RawConnection::closedWithin(std::chrono::milliseconds limit) {
  namespace error = boost::asio::error;
  auto& d = *impl_;
  if (!d.ok) return false;
  // Once the end has been seen it is remembered, so later calls return true without reading.
  if (d.ended) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::system::error_code ec;
  d.socket.non_blocking(true, ec);
  for (;;) {
    char buf[4096];
    const std::size_t n = d.socket.read_some(boost::asio::buffer(buf), ec);
    // While data keeps arriving, the loop reads on without checking the deadline.
    if (!ec) {
      d.received.append(buf, n);
      continue;
    }
    // would_block and try_again mean open but quiet. interrupted is treated the same way.
    if (ec != error::would_block && ec != error::try_again && ec != error::interrupted) {
      d.ended = true;  // end of stream, reset or another failure: the server is gone
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  d.socket.non_blocking(false, ec);  // send() blocks again
  return d.ended;
}

const std::string& RawConnection::received() const { return impl_->received; }

// Binding port 0 lets the system pick a port, and the acceptor closes at the end of each pass. A
// port already in `given` is asked for again, and the mutex makes concurrent callers share one
// set.
std::uint16_t freePort() {
  static std::mutex m;
  static std::set<std::uint16_t> given;
  std::lock_guard lock(m);
  boost::asio::io_context io;
  for (;;) {
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = a.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
}

bool makeTestCertificate(const std::string& cert, const std::string& key) {
  // Paths are single-quoted for the shell, so they must not contain a single quote. Output is
  // discarded and only the exit status counts.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + key +
                          "' -out '" + cert + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace qor::testing

// OpenSSL keeps per-thread state that a thread frees as it ends. The server's detached threads may
// still be ending when a test program exits, so LeakSanitizer can catch that state half freed:
// allocations made inside libcrypto alone are not reported. Our own objects are allocated by us and
// stay reported. Weak: where the GTK backend is linked too, its list (which has these lines) holds.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:CRYPTO_zalloc\nleak:CRYPTO_strndup\nleak:CRYPTO_malloc\n";
}
#endif
