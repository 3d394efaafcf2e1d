#include <utility>  // before Asio: its C++20 headers use std::exchange without including it
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/http.h"

namespace qor::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 64 * 1024;

struct Listener;

struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::mutex m;
  bool inHandler = false;
  bool closed = false;

  // Wakes a blocked read or write of the session's thread; the thread itself closes the socket.
  void cut() {
    std::lock_guard lock(m);
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

// One listening period: from start to shutdown.
struct Listener {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;
  std::string name;
};

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool parseAddress(std::string_view address, tcp::endpoint& ep, std::string& why) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    why = "invalid port \"" + std::string(portText) + "\"";
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::address addr;
  if (host.empty()) {
    addr = asio::ip::address_v4::any();
  } else if (host == "localhost") {
    addr = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    addr = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      why = "lookup " + std::string(host) + ": not a numeric address";
      return false;
    }
  }
  ep = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
  return true;
}

std::error_code toStd(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

}  // namespace

struct Server::State {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  int handlers = 0;
  std::shared_ptr<Listener> listener;
};

namespace {

struct Shared {
  std::shared_ptr<Server::State> state;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<const Router> router;
  std::shared_ptr<const ServerOptions> options;
};

void logError(const ServerOptions& o, const std::string& text) {
  if (o.errorLog) o.errorLog(text);
}

template <typename Stream>
void serveRequests(Stream& stream, Session& s, Server::State& st, Listener& ln, const Router& router,
                   const ServerOptions& options) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.bodyLimit);
    parser.header_limit(kHeaderLimit);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      // A client that asks first (curl does for larger bodies) gets the go-ahead at once.
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, 11};
        bhttp::write(stream, go, ec);
      }
      if (!ec) bhttp::read(stream, buffer, parser, ec);
    }
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
      const bool body = ec == bhttp::error::body_limit;
      bhttp::response<bhttp::string_body> res{body ? bhttp::status::payload_too_large
                                                   : bhttp::status::request_header_fields_too_large,
                                              11};
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = body ? "Request Entity Too Large" : "Request Header Fields Too Large";
      res.keep_alive(false);
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      return;
    }
    if (ec) return;  // peer closed, shutdown, or a malformed request

    {
      std::lock_guard lock(s.m);
      if (s.closed) return;
      s.inHandler = true;
    }
    {
      std::lock_guard lock(st.m);
      ++st.handlers;
    }

    auto& req = parser.get();
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    Context c(std::string(req.method_string()), std::string(req.target()), std::move(req.body()),
              std::move(headers));
    try {
      router.dispatch(c);
    } catch (const std::exception& e) {
      logError(options, std::string(ln.name) + ": handler of " + c.path() + " failed: " + e.what());
      c = Context(c.method(), c.target(), {}, {});
      c.string(500, "Internal Server Error");
    }

    {
      std::lock_guard lock(st.m);
      --st.handlers;
    }
    st.cv.notify_all();
    {
      std::lock_guard lock(s.m);
      s.inHandler = false;
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.status()), req.version()};
    for (const auto& [k, v] : c.responseHeaders()) res.insert(k, v);
    const bool head = req.method() == bhttp::verb::head;
    if (!head) res.body() = c.responseBody();
    const bool keepAlive = req.keep_alive() && !ln.stopping.load();
    res.keep_alive(keepAlive);
    res.prepare_payload();
    bhttp::write(stream, res, ec);
    if (ec || !keepAlive) return;
  }
}

void runSession(Shared sh, std::shared_ptr<Session> s) {
  boost::system::error_code ec;
  std::string peer;
  {
    auto ep = s->socket.remote_endpoint(ec);
    if (!ec) peer = endpointText(ep);
  }
  if (sh.listener->tls) {
    asio::ssl::stream<tcp::socket&> stream(s->socket, *sh.listener->tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      if (!sh.listener->stopping) logError(*sh.options, "http: TLS handshake error from " + peer + ": " + ec.message());
    } else {
      serveRequests(stream, *s, *sh.state, *sh.listener, *sh.router, *sh.options);
    }
  } else {
    serveRequests(s->socket, *s, *sh.state, *sh.listener, *sh.router, *sh.options);
  }
  {
    std::lock_guard lock(s->m);
    s->closed = true;
    s->socket.shutdown(tcp::socket::shutdown_both, ec);
    s->socket.close(ec);
  }
  {
    std::lock_guard lock(sh.state->m);
    sh.state->sessions.erase(s);
  }
  sh.state->cv.notify_all();
}

void acceptNext(Shared sh) {
  auto& ln = *sh.listener;
  ln.acceptor->async_accept([sh](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || sh.listener->stopping) return;
    if (!ec) {
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto s = std::make_shared<Session>(std::move(socket));
      {
        std::lock_guard lock(sh.state->m);
        sh.state->sessions.insert(s);
      }
      try {
        std::thread(runSession, sh, s).detach();
      } catch (const std::system_error& e) {
        logError(*sh.options, "http: cannot start a connection task: " + std::string(e.what()));
        std::lock_guard lock(sh.state->m);
        sh.state->sessions.erase(s);
      }
    } else {
      // Out of descriptors and the like: pause briefly rather than spin.
      logError(*sh.options, "http: accept error: " + ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    acceptNext(sh);
  });
}

}  // namespace

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : router_(std::move(router)), options_(std::move(options)), state_(std::make_shared<State>()) {}

Server::~Server() {
  shutdown(std::chrono::milliseconds(0));
  // Let the connection tasks finish with their sockets before the server goes.
  std::unique_lock lock(state_->m);
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->sessions.empty(); });
}

std::error_code Server::start(std::string_view address, std::string* why) {
  return startImpl(address, nullptr, nullptr, why);
}

std::error_code Server::startTls(std::string_view address, const fs::Path& certFile, const fs::Path& keyFile,
                                 std::string* why) {
  return startImpl(address, &certFile, &keyFile, why);
}

std::error_code Server::startImpl(std::string_view address, const fs::Path* cert, const fs::Path* key,
                                  std::string* why) {
  auto fail = [&](std::error_code ec, std::string text) {
    if (why) *why = std::move(text);
    return ec;
  };
  if (running()) return fail(std::make_error_code(std::errc::device_or_resource_busy), "server already running");

  auto ln = std::make_shared<Listener>();
  ln->name = cert ? "https" : options_.name;

  if (cert) {
    for (const fs::Path* f : {cert, key}) {
      std::ifstream probe(*f, std::ios::binary);
      if (!probe) {
        const std::error_code ec(errno ? errno : ENOENT, std::system_category());
        return fail(ec, "open " + fs::toUtf8(*f) + ": " + ec.message());
      }
    }
    ln->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ln->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3,
                         ec);
    ln->tls->use_certificate_chain_file(fs::toUtf8(*cert), ec);
    if (ec) return fail(toStd(ec), "tls: certificate " + fs::toUtf8(*cert) + ": " + ec.message());
    ln->tls->use_private_key_file(fs::toUtf8(*key), asio::ssl::context::pem, ec);
    if (ec) return fail(toStd(ec), "tls: private key " + fs::toUtf8(*key) + ": " + ec.message());
    if (SSL_CTX_check_private_key(ln->tls->native_handle()) != 1) {
      return fail(std::make_error_code(std::errc::invalid_argument),
                  "tls: private key does not match public key");
    }
    // Only HTTP/1.1 is spoken; a client offering nothing else gets no protocol agreed.
    SSL_CTX_set_alpn_select_cb(
        ln->tls->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          static const unsigned char kOffer[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, outlen, kOffer, sizeof kOffer, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }

  tcp::endpoint ep;
  std::string bad;
  if (!parseAddress(address, ep, bad)) {
    return fail(std::make_error_code(std::errc::invalid_argument), "listen tcp " + std::string(address) + ": " + bad);
  }
  boost::system::error_code ec;
  ln->acceptor.emplace(ln->io);
  ln->acceptor->open(ep.protocol(), ec);
  if (!ec) ln->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ln->acceptor->bind(ep, ec);
  if (!ec) ln->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(toStd(ec), "listen tcp " + std::string(address) + ": " + ec.message());
  const tcp::endpoint bound = ln->acceptor->local_endpoint(ec);
  ln->port = bound.port();

  {
    std::lock_guard lock(state_->m);
    state_->listener = ln;
  }
  acceptNext(Shared{state_, ln, router_, std::make_shared<const ServerOptions>(options_)});
  ln->thread = std::thread([ln] { ln->io.run(); });
  if (options_.console) options_.console(" \u21db " + ln->name + " server started on " + endpointText(bound) + "\n");
  return {};
}

bool Server::shutdown(std::chrono::milliseconds grace) {
  std::shared_ptr<Listener> ln;
  {
    std::lock_guard lock(state_->m);
    ln = std::move(state_->listener);
  }
  if (!ln) return true;
  ln->stopping = true;
  asio::post(ln->io, [ln] {
    boost::system::error_code ec;
    ln->acceptor->close(ec);
  });
  ln->thread.join();

  auto snapshot = [&] {
    std::lock_guard lock(state_->m);
    return state_->sessions;
  };
  for (const auto& s : snapshot()) {
    bool idle;
    {
      std::lock_guard lock(s->m);
      idle = !s->inHandler;
    }
    if (idle) s->cut();
  }
  bool clean;
  {
    std::unique_lock lock(state_->m);
    clean = state_->cv.wait_for(lock, grace, [&] { return state_->sessions.empty(); });
  }
  if (!clean) {
    for (const auto& s : snapshot()) s->cut();
  }
  if (options_.console) options_.console(" \u21db " + ln->name + " server shutdown initiated\n");
  return clean;
}

bool Server::waitHandlers(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, limit, [&] { return state_->handlers == 0; });
}

bool Server::running() const {
  std::lock_guard lock(state_->m);
  return state_->listener != nullptr;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(state_->m);
  return state_->listener ? state_->listener->port : 0;
}

}  // namespace qor::http
