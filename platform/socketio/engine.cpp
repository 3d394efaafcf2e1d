// The engine.io engine (engine.h): sessions and their sockets, the cap, the reaper, packets in
// and out, and the end point that hands a request to the session's transport.
#include "platform/socketio/engine.h"

#include <algorithm>
#include <random>

#include "platform/process/process.h"

namespace qor::sio::detail {
namespace {

using Json = nlohmann::json;

std::string randomId() {
  static std::mutex m;
  static std::random_device rd;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::lock_guard lock(m);
  std::string id;
  for (int i = 0; i < 20; ++i) id += kAlphabet[rd() % 64];
  return id;
}

enum class EioError {
  UnknownTransport = 0,
  UnknownSid = 1,
  BadHandshakeMethod = 2,
  BadRequest = 3,
  Forbidden = 4,
  UnsupportedVersion = 5
};

void errorReply(http::Context& c, EioError code) {
  static const char* const kMessages[] = {"Transport unknown", "Session ID unknown", "Bad handshake method",
                                          "Bad request",       "Forbidden",          "Unsupported protocol version"};
  const int n = static_cast<int>(code);
  c.blob(code == EioError::Forbidden ? 403 : 400, "application/json",
         Json({{"code", n}, {"message", kMessages[n]}}).dump());
}

}  // namespace

// The carrying listener's connection cap needs more descriptors than the usual soft limit (1,024).
Engine::Engine(Options o) : options(std::move(o)) { process::raiseOpenFileLimit(kDescriptorsWanted); }

EioPacket Engine::eventPacket(const std::string& event, const Json& args) {
  SioPacket p;
  p.type = SioType::Event;
  p.data = Json::array({event});
  for (const auto& a : args) p.data.push_back(a);
  return sioMessage(p);
}

// ---- sending -----------------------------------------------------------------------------------

void Engine::send(Session& s, std::vector<EioPacket> packets) {
  std::vector<Outgoing> shared;
  for (auto& p : packets) shared.push_back(outgoing(std::move(p)));
  send(s, shared);
}

void Engine::send(Session& s, const std::vector<Outgoing>& packets) {
  bool overflow = false;
  {
    std::lock_guard lock(s.m);
    if (s.closed) return;
    if (s.websocket && s.ws) {
      for (const auto& p : packets) overflow = !s.ws->send(p) || overflow;
      if (overflow) s.ws->abort();
    } else {
      for (const auto& p : packets) overflow = !s.polling.queue(p, options.limits.maxQueued) || overflow;
    }
  }
  if (!overflow) return answerHeldPoll(s);
  queueLog.write(options.errorLog, "socket.io: a session closed: more than " +
                                       std::to_string(options.limits.maxQueued) + " bytes waited to be sent to it");
  closeSession(s.shared_from_this(), "transport error");
}

void Engine::answerHeldPoll(Session& s) {
  std::optional<Polling::Answer> a;
  {
    std::lock_guard lock(s.m);
    a = s.polling.answer(s.idle());
    if (!a) return;
    s.lastActive = Clock::now();
  }
  a->send();
}

// ---- sessions ----------------------------------------------------------------------------------

std::string Engine::openPacketData(const std::string& sid, bool websocketOnly) const {
  return Json({{"sid", sid},
               {"upgrades", websocketOnly ? Json::array() : Json::array({"websocket"})},
               {"pingInterval", options.limits.pingInterval.count()},
               {"pingTimeout", options.limits.pingTimeout.count()}})
      .dump();
}

// A new session, or null when the server is full. At the cap, the session left longest of those
// with no transport open that have not been heard from for the grace (pages gone, a handshake
// flood, probes cut) makes room for it. A page holds a poll or a websocket all the time but for a
// moment between two polls, so no page in use is ever closed for another: its end would stop what
// every page shares (the push loop).
std::shared_ptr<Session> Engine::newSession(bool supportsBinary) {
  auto s = std::make_shared<Session>(supportsBinary);
  s->sock = std::make_shared<Socket::Impl>(s, this, tasks.sequence());
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(m);
    if (sessions.size() >= options.limits.sessions) {
      auto left = Clock::now() - options.limits.idleGrace;
      for (const auto& [sid, other] : sessions) {
        std::lock_guard sl(other->m);
        if (!other->closed && !other->transportOpen() && other->lastActive <= left) {
          evicted = other;
          left = other->lastActive;
        }
      }
      if (!evicted) return nullptr;
      sessions.erase(evicted->sid);
    }
    do {
      s->sid = randomId();
    } while (sessions.count(s->sid));
    sessions[s->sid] = s;
  }
  if (evicted) closeSession(evicted, "transport close");
  return s;
}

std::shared_ptr<Session> Engine::findSession(const std::string& sid) {
  std::lock_guard lock(m);
  auto it = sessions.find(sid);
  return it == sessions.end() ? nullptr : it->second;
}

// The socket.io side of a new session: the default namespace's connect, then the handler, which
// runs on the socket's task before any of its events and before its disconnection.
void Engine::connected(const std::shared_ptr<Session>& s) {
  send(*s, {sioMessage(SioPacket{SioType::Connect, "/", std::nullopt, nullptr, 0})});
  auto impl = s->sock;
  auto self = shared_from_this();
  std::lock_guard lock(impl->m);
  if (!impl->connected) return;  // ended before it began: neither connection nor disconnection
  impl->announced = true;
  impl->tasks->post([self, impl, sid = s->sid] {
    std::function<void(Socket&)> h;
    {
      std::lock_guard lock(self->m);
      h = self->connectionHandler;
    }
    Socket sock(sid, impl);
    if (h) self->guarded("connection", [&] { h(sock); });
  });
}

void Engine::closeSession(const std::shared_ptr<Session>& s, const std::string& reason) {
  std::shared_ptr<WsConn> ws, probe;
  {
    std::lock_guard lock(s->m);
    if (s->closed) return;
    s->closed = true;
    ws = std::move(s->ws);
    probe = std::exchange(s->probe, {}).lock();
  }
  answerHeldPoll(*s);
  if (ws) ws->close();
  if (probe) probe->close();
  {
    std::lock_guard lock(m);
    sessions.erase(s->sid);
  }
  disconnectSocket(s->sock, reason);
}

// Once per socket, however early: the disconnect handlers run after the connection handler
// (posted to the socket's task under the same lock), so those it registered run too.
void Engine::disconnectSocket(const std::shared_ptr<Socket::Impl>& impl, const std::string& reason) {
  std::set<std::string> left;
  auto self = shared_from_this();
  {
    std::lock_guard lock(impl->m);
    if (!impl->connected) return;
    impl->connected = false;
    left.swap(impl->rooms);
    if (impl->announced) {
      impl->tasks->post([self, impl, reason] {
        std::vector<std::function<void(const std::string&)>> handlers;
        {
          std::lock_guard lock(impl->m);
          handlers.swap(impl->onDisconnect);
          impl->handlers.clear();  // they hold the socket: let it go
          impl->ended = true;
          impl->endReason = reason;
        }
        for (auto& h : handlers) self->guarded("disconnect", [&] { h(reason); });
      });
    }
  }
  std::lock_guard lock(m);
  for (const auto& r : left) {
    auto it = rooms.find(r);
    if (it == rooms.end()) continue;
    it->second.erase(impl);
    if (it->second.empty()) rooms.erase(it);
  }
}

void Engine::protocolError(const std::shared_ptr<Session>& s, const std::string& error) {
  auto impl = s->sock;
  auto self = shared_from_this();
  impl->tasks->post([self, impl, sid = s->sid, error] {
    std::function<void(Socket&, const std::string&)> h;
    {
      std::lock_guard lock(self->m);
      h = self->errorHandler;
    }
    Socket sock(sid, impl);
    if (h) self->guarded("error", [&] { h(sock, error); });
  });
  closeSession(s, error);
}

// ---- receiving ---------------------------------------------------------------------------------

void Engine::onPacket(const std::shared_ptr<Session>& s, EioPacket p) {
  {
    std::lock_guard lock(s->m);
    if (s->closed) return;
    s->lastSeen = s->lastActive = Clock::now();
  }
  switch (p.type) {
    case EioType::Ping: send(*s, {EioPacket{EioType::Pong, false, p.data}}); return;
    case EioType::Close: closeSession(s, "transport close"); return;
    case EioType::Message: break;
    default: return;  // pong, noop, stray upgrade or open: nothing to do
  }
  if (p.binary) {
    std::optional<SioPacket> done;
    {
      std::lock_guard lock(s->m);
      if (!s->partial) return;  // an attachment nobody announced
      s->parts.push_back(std::move(p.data));
      if (s->parts.size() == s->partial->attachments) {
        done = std::move(s->partial);
        s->partial.reset();
        if (!attachBinaries(*done, s->parts)) done.reset();
        s->parts.clear();
      } else {
        return;
      }
    }
    if (!done) return protocolError(s, "parse error");
    return dispatch(s, std::move(*done));
  }
  auto sp = decodeSio(p.data);
  if (!sp) return protocolError(s, "parse error");
  if (sp->nsp != "/") {
    if (sp->type == SioType::Connect) {
      SioPacket e{SioType::Error, sp->nsp, std::nullopt, "Invalid namespace", 0};
      send(*s, {sioMessage(e)});
    }
    return;
  }
  switch (sp->type) {
    case SioType::Disconnect: disconnectSocket(s->sock, "client namespace disconnect"); return;
    case SioType::Event: return dispatch(s, std::move(*sp));
    case SioType::BinaryEvent: {
      if (sp->attachments == 0) return dispatch(s, std::move(*sp));
      std::lock_guard lock(s->m);
      s->partial = std::move(*sp);
      s->parts.clear();
      return;
    }
    default: return;  // connect to "/" (already connected), acknowledgements of events we never send
  }
}

// An event received while the socket is connected runs, however soon the socket ends after it (a
// payload's event and then its close packet): it is posted under the lock that posts the
// disconnection, so it comes first, and the handlers go only with the disconnection.
void Engine::dispatch(const std::shared_ptr<Session>& s, SioPacket p) {
  auto impl = s->sock;
  std::weak_ptr<Session> weak = s;
  auto self = shared_from_this();
  std::lock_guard postLock(impl->m);
  if (!impl->connected) return;
  impl->tasks->post([self, impl, weak, sid = s->sid, p = std::move(p)] {
    const std::string event = p.data[0].get<std::string>();
    Json args = Json::array();
    for (std::size_t i = 1; i < p.data.size(); ++i) args.push_back(p.data[i]);
    Socket::EventHandler h;
    {
      std::lock_guard lock(impl->m);
      auto it = impl->handlers.find(event);
      if (it == impl->handlers.end()) return;
      h = it->second;
    }
    Socket::Ack ack;
    if (p.id) {
      ack = [self, weak, id = *p.id](const Json& replyArgs) {
        auto s = weak.lock();
        if (!s) return;
        SioPacket a{SioType::Ack, "/", id, replyArgs.is_array() ? replyArgs : Json::array({replyArgs}), 0};
        self->send(*s, {sioMessage(a)});
      };
    }
    self->guarded(event.c_str(), [&] { h(args, ack); });
  });
}

// ---- the end point -----------------------------------------------------------------------------

Endpoint Engine::endpoint() {
  std::weak_ptr<Engine> weak = shared_from_this();
  return {[weak](http::Context& c) {
            std::unique_ptr<http::UpgradedStream> none;
            if (auto e = weak.lock(); e && !e->ending) return e->serve(c, none);
            c.string(503, "Service Unavailable");
          },
          [weak](http::Context& c, std::unique_ptr<http::UpgradedStream> up) {
            if (auto e = weak.lock(); e && !e->ending) e->onUpgrade(c, std::move(up));
          }};
}

void Engine::serve(http::Context& c, std::unique_ptr<http::UpgradedStream>& up) {
  const std::string transport = c.query("transport"), sid = c.query("sid"), j = c.query("j");
  const bool upgradeRequest = up != nullptr;
  if (c.query("EIO") != "3") return errorReply(c, EioError::UnsupportedVersion);
  if (transport != "polling" && transport != "websocket") return errorReply(c, EioError::UnknownTransport);
  if (!j.empty() && (!isJsonpIndex(j) || transport != "polling")) return errorReply(c, EioError::BadRequest);
  if (transport == "websocket" && (!upgradeRequest || c.method() != "GET")) return errorReply(c, EioError::BadRequest);
  if (transport == "websocket" && !isWebsocketKey(c.header("Sec-WebSocket-Key")))
    return errorReply(c, EioError::BadRequest);

  if (sid.empty()) {
    if (c.method() != "GET") return errorReply(c, EioError::BadHandshakeMethod);
    auto s = newSession(transport == "polling" && j.empty() && c.query("b64").empty());
    if (!s) {
      capLog.write(options.errorLog,
                   "socket.io: " + std::to_string(options.limits.sessions) + " sessions open; new ones refused");
      return c.blob(503, "application/json", R"({"code":3,"message":"Too many connections"})");
    }
    if (transport == "websocket") {
      takeOver(up, s, false);  // a new session has no transport yet
      return;
    }
    c.addHeader("Set-Cookie", options.cookie + "=" + s->sid + "; Path=/; HttpOnly");
    send(*s, {EioPacket{EioType::Open, false, openPacketData(s->sid, false)}});
    connected(s);
    return poll(s, c, j);
  }

  auto s = findSession(sid);
  if (!s) return errorReply(c, EioError::UnknownSid);
  if (transport == "websocket") {
    if (!takeOver(up, s, true)) errorReply(c, EioError::BadRequest);
    return;
  }
  {
    std::lock_guard lock(s->m);
    if (s->websocket) return errorReply(c, EioError::BadRequest);
  }
  if (c.method() == "GET") return poll(s, c, j);
  if (c.method() == "POST") return post(s, c, j);
  if (c.method() == "OPTIONS") {
    c.addHeader("Access-Control-Allow-Headers", "Content-Type");
    return c.blob(200, "text/plain; charset=UTF-8", "");
  }
  errorReply(c, EioError::BadRequest);
}

// An upgrade request of the engine.io path: when the engine did not take the connection, the
// reply is written on it and it closes.
void Engine::onUpgrade(http::Context& c, std::unique_ptr<http::UpgradedStream> up) {
  try {
    serve(c, up);
  } catch (const std::exception& e) {
    log("socket.io: handler of " + c.path() + " failed: " + e.what());
    c = http::Context(c.method(), c.target(), {}, {});
    c.string(500, "Internal Server Error");
  }
  if (up) refuseUpgrade(std::move(up), c, options.limits.sendTimeout);
}

// A poll answers at once when something waits; else it is held (a request in progress of the
// carrying server) until a packet, the upgrade or the session's end answers it, or the peer goes.
void Engine::poll(const std::shared_ptr<Session>& s, http::Context& c, const std::string& j) {
  std::shared_ptr<http::Responder> held;
  bool once;
  {
    std::lock_guard lock(s->m);
    once = s->polling.poll(c, j, s->idle(), held);
    if (once) s->lastActive = Clock::now();
  }
  if (!once) {
    errorReply(c, EioError::BadRequest);
    return closeSession(s, "transport error");  // two polls at once
  }
  if (!held) return;
  held->onCancel([weak = std::weak_ptr<Session>(s), held] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->m);
    if (s->polling.dropped(held)) s->lastActive = Clock::now();
  });
}

void Engine::post(const std::shared_ptr<Session>& s, http::Context& c, const std::string& j) {
  {
    std::lock_guard lock(s->m);
    if (!s->polling.beginPost()) {
      errorReply(c, EioError::BadRequest);
      return closeSession(s, "transport error");  // two posts at once
    }
    s->lastActive = Clock::now();
  }
  auto packets = Polling::decodePost(c, j);
  {
    std::lock_guard lock(s->m);
    s->polling.endPost();
    s->lastActive = Clock::now();
  }
  if (!packets) {
    errorReply(c, EioError::BadRequest);
    return protocolError(s, "parse error");
  }
  for (auto& p : *packets) onPacket(s, std::move(p));
  c.blob(200, "text/html", "ok");
}

// The connection becomes a websocket: a new session's only transport, or a probe of an upgrade.
// False, with the connection left to the caller, when the session has a transport or an upgrade
// under way already.
bool Engine::takeOver(std::unique_ptr<http::UpgradedStream>& up, const std::shared_ptr<Session>& s, bool probe) {
  std::shared_ptr<WsConn> conn;
  if (probe) {
    // Checked and claimed under one lock: two upgrades of one session may come at once.
    std::lock_guard lock(s->m);
    if (s->closed || s->websocket || s->upgrading || s->ws || !s->probe.expired()) return false;
    conn = std::make_shared<WsConn>(*up, *this, options.limits);
    s->probe = conn;
  } else {
    conn = std::make_shared<WsConn>(*up, *this, options.limits);
  }
  up.reset();
  {
    std::lock_guard lock(m);
    websockets[conn.get()] = conn;
  }
  std::string cookie = probe ? std::string() : options.cookie + "=" + s->sid + "; Path=/; HttpOnly";
  auto self = shared_from_this();
  std::weak_ptr<WsConn> weak = conn;
  conn->accept(std::move(cookie), [self, weak, s, probe](bool up) {
    auto conn = weak.lock();  // alive: its accept handler holds it
    // The session may have ended while the 101 went out (the reaper, the server's end): the
    // connection then closes, and the session is not announced.
    bool gone = !up;
    if (!gone) {
      std::lock_guard lock(s->m);
      gone = s->closed;
      if (!gone && !probe) {
        s->websocket = true;
        s->ws = conn;
      }
    }
    if (gone) {
      if (!probe) {
        self->closeSession(s, "transport error");
        return false;
      }
      std::lock_guard lock(s->m);
      if (s->probe.lock() == conn) s->probe.reset();
      s->lastActive = Clock::now();
      return false;
    }
    conn->session = s;
    conn->probe = probe;
    if (!probe) {
      self->send(*s, {EioPacket{EioType::Open, false, self->openPacketData(s->sid, true)}});
      self->connected(s);
    }
    return true;
  });
  return true;
}

void Engine::onWsMessage(const std::shared_ptr<WsConn>& w, std::string data, bool binary) {
  auto s = w->session;
  if (!s) return;
  auto p = binary ? decodeBinaryPacket(data) : decodeTextPacket(data);
  if (!p) return protocolError(s, "parse error");
  if (w->probe) {
    if (p->type == EioType::Ping && p->data == "probe") {
      w->send(outgoing(EioPacket{EioType::Pong, false, "probe"}));
      {
        std::lock_guard lock(s->m);
        s->upgrading = true;
      }
      answerHeldPoll(*s);
    } else if (p->type == EioType::Upgrade) {
      bool overflow = false;
      {
        std::lock_guard lock(s->m);
        if (!s->upgrading || s->closed) return;
        s->upgrading = false;
        s->websocket = true;
        s->ws = w;
        s->probe.reset();
        w->probe = false;
        for (const auto& q : s->polling.takeOutbox()) overflow = !w->send(q) || overflow;
        if (overflow) w->abort();
        s->lastSeen = s->lastActive = Clock::now();
      }
      answerHeldPoll(*s);
      if (overflow) closeSession(s, "transport error");
    }
    return;
  }
  onPacket(s, std::move(*p));
}

void Engine::onWsEnd(const std::shared_ptr<WsConn>& w, const boost::system::error_code& ec) {
  auto s = std::move(w->session);
  if (!s) return;
  if (w->probe) {
    std::lock_guard lock(s->m);
    s->upgrading = false;  // the upgrade failed: polling goes on
    if (s->probe.lock() == w) s->probe.reset();
    s->lastActive = Clock::now();
    return;
  }
  const bool clean = ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof;
  closeSession(s, clean ? "transport close" : "transport error");
}

void Engine::onWsGone(WsConn* w) {
  std::lock_guard lock(m);
  websockets.erase(w);
  // Under the lock: the server's end may free the engine as soon as it sees no websocket left.
  wsGone.notify_all();
}

// ---- the ping time-out -------------------------------------------------------------------------

void Engine::reap() {
  const auto limit = options.limits.pingInterval + options.limits.pingTimeout;
  std::vector<std::shared_ptr<Session>> dead;
  {
    std::lock_guard lock(m);
    for (const auto& [sid, s] : sessions) {
      std::lock_guard sl(s->m);
      if (Clock::now() - s->lastSeen > limit) dead.push_back(s);
    }
  }
  for (const auto& s : dead) closeSession(s, "ping timeout");
}

void Engine::scheduleReap() {
  const auto tick =
      std::clamp<std::chrono::milliseconds>((options.limits.pingInterval + options.limits.pingTimeout) / 20,
                                            std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  // Once the server's end has stopped its tasks, neither this nor a later one runs.
  reaping->postAfter(tick, [this] {
    reap();
    scheduleReap();
  });
}

// ---- the end -----------------------------------------------------------------------------------

void Engine::end() {
  ending = true;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(m);
    for (const auto& [sid, s] : sessions) all.push_back(s);
  }
  for (const auto& s : all) closeSession(s, "server shutting down");
  // Give the websockets' closing handshakes a moment, then end the rest: each holds a place of
  // the carrying server and runs on its threads.
  auto gone = [&](std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return wsGone.wait_for(lock, limit, [&] { return websockets.empty(); });
  };
  if (!gone(std::chrono::milliseconds(500))) {
    std::vector<std::shared_ptr<WsConn>> left;
    {
      std::lock_guard lock(m);
      for (const auto& [raw, weak] : websockets) {
        if (auto w = weak.lock()) left.push_back(std::move(w));
      }
    }
    for (const auto& w : left) w->abort();
    left.clear();
    gone(std::chrono::seconds(5));
  }
  tasks.stop();
}

}  // namespace qor::sio::detail
