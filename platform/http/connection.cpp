// A connection: its TLS handshake, its stop and close, and its requests' way to their routes.
#include "platform/http/connection.h"

namespace qor::http::detail {

void Conn::start() {
  boost::system::error_code ec;
  auto ep = tcp().socket().remote_endpoint(ec);
  if (!ec) peer = endpointText(ep);
  if (!tls) {
    readRequest();
    return;
  }
  tcp().expires_after(limits().tlsHandshakeTimeout);
  tls->async_handshake(asio::ssl::stream_base::server,
                       [self = shared_from_this()](boost::system::error_code e) { self->onHandshake(e); });
}

void Conn::onHandshake(boost::system::error_code ec) {
  if (closed) return close();
  if (ec) {
    if (isTimeout(ec)) {
      sh.state->handshakeLog.write(sh.options->errorLog, "http: TLS handshake from " + peer + " not done within " +
                                                             durationText(limits().tlsHandshakeTimeout) + "; closed");
    } else if (!sh.listener->stopping) {
      logError(*sh.options, "http: TLS handshake error from " + peer + ": " + ec.message());
    }
    return close();
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &proto, &len);
  if (len == 2 && proto[0] == 'h' && proto[1] == '2') return startH2();
  readRequest();
}

void Conn::stop(bool force) {
  stopping = true;
  if (upgraded) {
    if (auto f = std::exchange(onStop, nullptr)) f();
    return;
  }
  if (closed) return;
  if (force) return close();
  if (h2) return h2GoAway();
  if (!busy) close();
}

void Conn::close() {
  if (!closed) {
    closed = true;
    boost::system::error_code ec;
    idleTimer.cancel();
    sendTimer.cancel();
    bodyTimer.cancel();
    if (!upgraded) {
      tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
      tcp().close();
    }
    // The peer is gone: requests in progress are cancelled (a queued one never runs).
    if (exchange) exchange->cancel();
    for (auto& [id, st] : streams) {
      if (st.exchange) st.exchange->cancel();
    }
  }
  // A handler still on the pool, or a websocket, keeps the connection counted until it is done.
  if (pooled > 0 || upgraded || finished) return;
  finished = true;
  auto self = shared_from_this();
  {
    std::lock_guard lock(sh.state->m);
    sh.state->sessions.erase(self);
    if (picked) --sh.state->reclaiming;
  }
  sh.state->cv.notify_all();
}

bool Conn::route(const std::shared_ptr<Context>& c) {
  ++pooled;
  const bool inlined = sh.router->runOf(*c) == Run::Inline;
  const bool ok = runRoute(sh, ex, c, [self = shared_from_this()] {
    --self->pooled;
    if (self->closed) self->close();
  });
  if (inlined || !ok) --pooled;
  return ok;
}

}  // namespace qor::http::detail
