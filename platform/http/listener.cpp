// The listener: binds, accepts up to the connection cap (reclaiming at it), starts and stops.
#include "platform/http/connection.h"

#include "platform/process/process.h"

namespace qor::http {
namespace detail {

int ioThreads() { return std::max(2, process::usableCpus() / 2); }

// The connection to close for a new one at the cap, not already picked (Conn::stage); under
// State::m.
std::shared_ptr<Conn> reclaimCandidate(const Server::State& st) {
  std::shared_ptr<Conn> best;
  auto bestStage = Conn::Stage::Running;
  std::int64_t bestSince = 0;
  for (const auto& c : st.sessions) {
    const auto stage = c->stage.load();
    if (c->picked || stage == Conn::Stage::Running) continue;
    const auto since = c->stageSince.load();
    if (!best || stage < bestStage || (stage == bestStage && since < bestSince)) {
      best = c;
      bestStage = stage;
      bestSince = since;
    }
  }
  return best;
}

// Takes an accepted connection in under the cap (reclaiming at it), or refuses it (false).
bool admit(const Shared& sh, std::size_t loop, tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Conn> conn, victim;
  const std::size_t cap = sh.options->limits.maxConnections;
  {
    std::lock_guard lock(sh.state->m);
    auto& st = *sh.state;
    if (st.sessions.size() - st.reclaiming >= cap) victim = reclaimCandidate(st);
    if (victim) {
      victim->picked = true;
      ++st.reclaiming;
    }
    if (st.sessions.size() - st.reclaiming < cap) {
      conn = std::make_shared<Conn>(sh, std::move(socket), *sh.listener->deadlines[loop]);
      st.sessions.insert(conn);
      st.crowd = std::max(st.crowd, st.sessions.size());
    }
  }
  if (victim) {
    // Unless a request began running on it meanwhile (it then closes in its own time).
    asio::dispatch(victim->ex, [victim] {
      if (victim->stage != Conn::Stage::Running && !victim->closed) victim->close();
    });
  }
  if (conn) {
    asio::dispatch(conn->ex, [conn] { conn->start(); });
  } else {
    // Refused at once with a reset rather than left waiting.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    sh.state->capLog.write(sh.options->errorLog,
                           sh.listener->name + ": " + std::to_string(cap) + " connections open; new ones refused");
  }
  return conn != nullptr;
}

// Connections taken from the backlog at one wake-up of the accepting loop. That loop serves its
// own connections too: one accept a wake-up would leave a crowd that connects at once waiting
// in the backlog (their first requests with them) behind many rounds of that loop's work.
constexpr int kAcceptBurst = 64;

void acceptNext(Shared sh) {
  auto& ln = *sh.listener;
  const std::size_t loop = ln.pickLoop();
  ln.acceptor->async_accept(*ln.loops[loop], [sh, loop](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || sh.listener->stopping) return;
    if (ec) {
      // Out of descriptors and the like: pause briefly rather than spin.
      logError(*sh.options, "http: accept error: " + ec.message());
      sh.listener->acceptPause->expires_after(std::chrono::milliseconds(50));
      sh.listener->acceptPause->async_wait([sh](boost::system::error_code) {
        if (!sh.listener->stopping) acceptNext(sh);
      });
      return;
    }
    // The rest of the backlog, without waiting for the reactor (the acceptor does not block);
    // an error is left to the next asynchronous accept, which meets it again. At the cap the
    // rest waits there, to be taken one at a time as before.
    auto& ln = *sh.listener;
    for (int i = admit(sh, loop, std::move(socket)) ? 1 : kAcceptBurst; i < kAcceptBurst && !ln.stopping; ++i) {
      // The loop is taken from the turn only by a connection, so that an empty backlog does not
      // skip one.
      const std::size_t next = ln.nextLoop.load() % ln.loops.size();
      boost::system::error_code again;
      tcp::socket more = ln.acceptor->accept(*ln.loops[next], again);
      if (again) break;
      ++ln.nextLoop;
      if (!admit(sh, next, std::move(more))) break;
    }
    acceptNext(sh);
  });
}

}  // namespace detail

using namespace detail;

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : router_(std::move(router)), options_(std::move(options)), state_(std::make_shared<State>()) {
  keepLargeBlocksOutOfTheHeap();
}

Server::~Server() {
  shutdown(std::chrono::milliseconds(0));
  // Let the connections finish with their sockets before the server goes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::unique_lock lock(state_->m);
  state_->cv.wait_until(lock, deadline, [&] { return state_->sessions.empty(); });
  // Then for the I/O threads, which end once their last connection and queued handler are gone.
  const bool ended = state_->cv.wait_until(lock, deadline, [&] { return state_->ioRunning == 0; });
  auto threads = std::move(state_->ioThreads);
  state_->ioThreads.clear();
  lock.unlock();
  for (auto& t : threads) ended ? t.join() : t.detach();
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

  auto ln = std::make_shared<Listener>(ioThreads());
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
    ln->tls->set_options(
        asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3, ec);
    ln->tls->use_certificate_chain_file(fs::toUtf8(*cert), ec);
    if (ec) return fail(toStd(ec), "tls: certificate " + fs::toUtf8(*cert) + ": " + ec.message());
    ln->tls->use_private_key_file(fs::toUtf8(*key), asio::ssl::context::pem, ec);
    if (ec) return fail(toStd(ec), "tls: private key " + fs::toUtf8(*key) + ": " + ec.message());
    if (SSL_CTX_check_private_key(ln->tls->native_handle()) != 1) {
      return fail(std::make_error_code(std::errc::invalid_argument), "tls: private key does not match public key");
    }
    // A connection with nothing to read or write holds no TLS record buffers (some 34 KB).
    SSL_CTX_set_mode(ln->tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // HTTP/2 first, then HTTP/1.1; a client offering neither gets no protocol agreed and HTTP/1.1.
    SSL_CTX_set_alpn_select_cb(
        ln->tls->native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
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
  auto acceptStrand = asio::make_strand(ln->acceptLoop());
  ln->acceptor.emplace(acceptStrand);
  ln->acceptPause.emplace(acceptStrand);
  ln->acceptor->open(ep.protocol(), ec);
  if (!ec) ln->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) ln->acceptor->bind(ep, ec);
  if (!ec) ln->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) ln->acceptor->non_blocking(true, ec);
  if (ec) return fail(toStd(ec), "listen tcp " + std::string(address) + ": " + ec.message());
  const tcp::endpoint bound = ln->acceptor->local_endpoint(ec);
  ln->port = bound.port();

  {
    std::lock_guard lock(state_->m);
    state_->listener = ln;
  }
  acceptNext(Shared{state_, ln, router_, std::make_shared<const ServerOptions>(options_)});
  {
    std::lock_guard lock(state_->m);
    // The threads of earlier listening periods that have all ended are joined now.
    if (state_->ioRunning == 0) {
      for (auto& t : state_->ioThreads) t.join();
      state_->ioThreads.clear();
    }
    for (auto& loop : ln->loops) {
      // Each thread keeps the listener until the last connection of its loop is gone.
      state_->ioThreads.emplace_back([ln, st = state_, io = loop.get()]() mutable {
        io->run();
        ln.reset();
        {
          std::lock_guard lock(st->m);
          --st->ioRunning;
        }
        st->cv.notify_all();
      });
      ++state_->ioRunning;
    }
  }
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
  // Once the acceptor is closed no connection joins any more.
  std::promise<void> closed;
  asio::post(ln->acceptor->get_executor(), [ln, &closed] {
    boost::system::error_code ec;
    ln->acceptor->close(ec);
    ln->acceptPause->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& k : ln->keep) k.reset();

  auto stopAll = [&](bool force) {
    std::set<std::shared_ptr<Conn>> snapshot;
    {
      std::lock_guard lock(state_->m);
      snapshot = state_->sessions;
    }
    for (const auto& c : snapshot) asio::post(c->ex, [c, force] { c->stop(force); });
  };
  stopAll(false);
  bool clean;
  {
    std::unique_lock lock(state_->m);
    clean = state_->cv.wait_for(lock, grace, [&] { return state_->sessions.empty(); });
  }
  if (!clean) stopAll(true);
  if (options_.console) options_.console(" \u21db " + ln->name + " server shutdown initiated\n");
  return clean;
}

bool Server::waitHandlers(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->m);
  ++state_->handlerWaiters;
  const bool done = state_->cv.wait_for(lock, limit, [&] { return state_->handlers == 0; });
  --state_->handlerWaiters;
  return done;
}

bool Server::running() const {
  std::lock_guard lock(state_->m);
  return state_->listener != nullptr;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(state_->m);
  return state_->listener ? state_->listener->port : 0;
}

bool parseAddress(std::string_view address, boost::asio::ip::tcp::endpoint& ep, std::string& why) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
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

}  // namespace qor::http
