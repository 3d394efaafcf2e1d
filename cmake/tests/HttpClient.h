// A small blocking HTTP/1.1 client for tests: one request per connection unless a Client
// object is kept, optional TLS without certificate checks, bounded by a time limit. The default
// limit is generous: it only keeps a broken server from hanging a test, and a loaded machine
// (sanitizers, many tests at once) can take seconds for a TLS handshake.
// The HTTP stack stays in HttpClient.cpp (library qor_test_support), compiled once, not in
// every test that includes this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::testing {

struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  // The first field of that name (names compare without case); empty when there is none.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

class Client {
 public:
  explicit Client(std::uint16_t port, bool tls = false, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends on the kept connection (opened on first use); status 0 when anything failed or the
  // time limit passed.
  Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                std::string* alpn = nullptr);

  Reply get(const std::string& target) { return request("GET", target); }

  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Reply get(std::uint16_t port, const std::string& target, bool tls = false);

// A bare TCP connection to 127.0.0.1 for the tests of limits and time-outs: sends what it is
// told, keeps what the server sends, and notices when the server ends the connection.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const;  // connected
  bool send(std::string_view data);
  // True when the server has ended the connection (closed or reset it) within the time; 0 looks
  // once. What it sent before is added to received().
  bool closedWithin(std::chrono::milliseconds limit);
  const std::string& received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port that was free a moment ago on 127.0.0.1, never one handed out before in this process:
// two calls in a row could otherwise get the same port back and two servers clash.
std::uint16_t freePort();

// Makes a self-signed certificate and key for localhost with the openssl tool; false when
// that is not possible.
bool makeTestCertificate(const std::string& cert, const std::string& key);

}  // namespace qor::testing
