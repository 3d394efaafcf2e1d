// A small blocking HTTP/1.1 client for tests: one request per connection unless a Client
// object is kept, optional TLS without certificate checks, bounded by a time limit. The default
// limit is generous: it only keeps a broken server from hanging a test, and a loaded machine
// (sanitizers, many tests at once) can take seconds for a TLS handshake.
#pragma once

#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qor::testing {

struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
  boost::beast::http::fields headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class Client {
 public:
  explicit Client(std::uint16_t port, bool tls = false, std::chrono::milliseconds limit = std::chrono::seconds(30))
      : port_(port), tls_(tls), limit_(limit), ssl_(boost::asio::ssl::context::tls_client) {
    ssl_.set_verify_mode(boost::asio::ssl::verify_none);
  }

  // Sends on the kept connection (opened on first use); status 0 when anything failed or the
  // time limit passed.
  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                std::string* alpn = nullptr) {
    namespace http = boost::beast::http;
    Reply r;
    try {
      if (!stream_) open(alpn);
      http::request<http::string_body> req{http::string_to_verb(method), target, 11};
      req.set(http::field::host, "127.0.0.1");
      if (!body.empty()) req.body() = body;
      req.prepare_payload();
      http::response_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      if (method == "HEAD") parser.skip(true);
      stream_->expires_after(limit_);
      boost::system::error_code ec;
      auto done = [&](boost::system::error_code e, std::size_t) { ec = e; };
      if (tls_) {
        http::async_write(*tlsStream_, req, done);
        run(ec);
        http::async_read(*tlsStream_, buffer_, parser, done);
      } else {
        http::async_write(*stream_, req, done);
        run(ec);
        http::async_read(*stream_, buffer_, parser, done);
      }
      run(ec);
      auto res = parser.release();
      r.status = res.result_int();
      r.body = res.body();
      for (const auto& f : res) r.headers.insert(f.name_string(), f.value());
    } catch (const std::exception&) {
      close();
    }
    return r;
  }

  Reply get(const std::string& target) { return request("GET", target); }

  void close() {
    tlsStream_.reset();
    stream_.reset();
    buffer_.clear();
  }

 private:
  void run(boost::system::error_code& ec) {
    io_.restart();
    io_.run();
    if (ec) throw boost::system::system_error(ec);
  }

  void open(std::string* alpn) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    stream_ = std::make_unique<boost::beast::tcp_stream>(io_);
    stream_->expires_after(limit_);
    stream_->async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                           [&](boost::system::error_code e) { ec = e; });
    run(ec);
    if (tls_) {
      tlsStream_ = std::make_unique<boost::beast::ssl_stream<boost::beast::tcp_stream&>>(*stream_, ssl_);
      // An HTTP/1.1 client: offering "h2" as well would let the server pick it.
      static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_set_alpn_protos(tlsStream_->native_handle(), kProtos, sizeof kProtos);
      stream_->expires_after(limit_);
      tlsStream_->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; });
      run(ec);
      if (alpn) {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(tlsStream_->native_handle(), &p, &len);
        alpn->assign(reinterpret_cast<const char*>(p), len);
      }
    }
  }

  std::uint16_t port_;
  bool tls_;
  std::chrono::milliseconds limit_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  std::unique_ptr<boost::beast::tcp_stream> stream_;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream&>> tlsStream_;
  boost::beast::flat_buffer buffer_;
};

inline Reply get(std::uint16_t port, const std::string& target, bool tls = false) {
  Client c(port, tls);
  return c.get(target);
}

// A port that was free a moment ago on 127.0.0.1, never one handed out before in this process:
// two calls in a row could otherwise get the same port back and two servers clash.
inline std::uint16_t freePort() {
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

// Makes a self-signed certificate and key for localhost with the openssl tool; false when
// that is not possible.
inline bool makeTestCertificate(const std::string& cert, const std::string& key) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + key +
                          "' -out '" + cert + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace qor::testing
