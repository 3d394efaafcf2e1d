#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "platform/http/handler_pool.h"
#include "platform/http/upgrade.h"
#include "platform/socketio/codec.h"
#include "platform/socketio/socketio.h"

namespace qor::sio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// What a queued packet costs beside its bytes (its node, its counters), so that a flood of
// empty packets is bounded too.
constexpr std::size_t kPacketOverhead = 64;

// One packet on its way out; a broadcast shares one among every session it goes to, and its
// encodings are made once, by the first page that needs each, for all of them.
struct OutPacket {
  explicit OutPacket(EioPacket p) : packet(std::move(p)) {}
  EioPacket packet;

  // As a websocket frame carries it.
  const std::string& frame() const {
    std::call_once(frameOnce_, [&] { frame_ = encodePacket(packet, true); });
    return frame_;
  }
  // As a text poll carries it: "<length>:<packet>".
  const http::Body& textEntry() const {
    std::call_once(textOnce_, [&] { text_ = std::make_shared<const std::string>(encodeTextPayload({packet})); });
    return text_;
  }

 private:
  mutable std::once_flag frameOnce_, textOnce_;
  mutable std::string frame_;
  mutable http::Body text_;
};
using Outgoing = std::shared_ptr<const OutPacket>;

Outgoing outgoing(EioPacket p) { return std::make_shared<const OutPacket>(std::move(p)); }

std::size_t cost(const Outgoing& p) { return p->packet.data.size() + kPacketOverhead; }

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

// The port's connection cap needs more descriptors than the usual soft limit (1,024): the soft
// limit is raised as far as the hard one lets, to enough for every listener of the process.
void raiseDescriptorLimit() {
#if !defined(_WIN32)
  constexpr auto wanted = static_cast<rlim_t>(http::kDescriptorsWanted);
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= wanted) return;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min(r.rlim_max, wanted);
  (void)setrlimit(RLIMIT_NOFILE, &r);
#endif
}

}  // namespace

struct Session;
struct WsConn;

struct Socket::Impl {
  Impl(std::weak_ptr<Session> s, ServerImpl* srv, std::shared_ptr<http::HandlerPool::Sequence> t)
      : session(std::move(s)), server(srv), tasks(std::move(t)) {}
  std::weak_ptr<Session> session;
  ServerImpl* server;
  std::shared_ptr<http::HandlerPool::Sequence> tasks;  // the socket's handlers, one at a time in order
  std::mutex m;
  std::map<std::string, EventHandler> handlers;
  std::vector<std::function<void(const std::string&)>> onDisconnect;
  std::set<std::string> rooms;
  bool connected = true;
  // The connection handler was posted: the disconnection is posted after it, and runs the
  // handlers it registered, however soon the session ended. One never announced has neither.
  bool announced = false;
  bool ended = false;  // the disconnect handlers have run, for endReason
  std::string endReason;
};

// An engine.io session with its socket.io socket in the default namespace.
struct Session : std::enable_shared_from_this<Session> {
  std::string sid;
  std::mutex m;
  bool supportsBinary = false;
  bool websocket = false;  // the transport is the websocket
  bool upgrading = false;  // a probe answered, the "5" not yet seen
  bool pollWaiting = false;
  // The held poll: its reply, the headers set before it was held, its JSONP index.
  std::shared_ptr<http::Responder> held;
  http::Headers heldHeaders;
  std::string heldJ;
  bool posting = false;
  bool closed = false;
  std::atomic<bool> polled{false};  // a poll after the handshake, or a websocket: the page is alive
  std::deque<Outgoing> outbox;
  std::size_t queued = 0;  // the outbox's cost
  std::shared_ptr<WsConn> ws;
  std::weak_ptr<WsConn> probe;  // the upgrade being tried; one at a time
  const Clock::time_point opened = Clock::now();
  Clock::time_point lastSeen = opened;
  std::shared_ptr<Socket::Impl> sock;
  std::optional<SioPacket> partial;  // a binary event waiting for its attachments
  std::vector<std::string> parts;
};

// A websocket, driven asynchronously on the server's I/O thread.
struct WsConn : std::enable_shared_from_this<WsConn> {
  WsConn(http::UpgradedStream& up, ServerImpl* srv, std::size_t cap);
  ~WsConn();
  websocket::stream<beast::tcp_stream> ws;
  std::unique_ptr<http::ConnectionSlot> slot;  // the connection's place under the server's cap
  bhttp::request<bhttp::string_body> request;  // the upgrade request
  ServerImpl* server;
  beast::flat_buffer buffer;
  asio::steady_timer sendTimer;  // a write or close the peer does not take in time ends the socket
  std::deque<Outgoing> queue;
  const std::size_t maxQueued;
  std::atomic<std::size_t> queued{0};  // the cost of what is queued and being written
  bool writing = false;
  bool closing = false;
  bool accepted = false;             // the 101 is out: from here a close is the closing handshake
  std::shared_ptr<Session> session;  // while this is (or may become) its transport
  bool probe = false;                // opened for an upgrade, not yet the transport

  // False when the packet would take the queue beyond its cap (the packet is dropped).
  bool send(Outgoing p);
  void close();
  // Ends the connection without the closing handshake, which a peer that reads nothing never takes.
  void abort();
  void readNext();
  void writeNext();
  void armSendTimer();
};

struct ServerImpl : std::enable_shared_from_this<ServerImpl> {
  explicit ServerImpl(Options o) : options(std::move(o)) {}

  Options options;
  // The handlers of the sockets and the reaper, on the process's handler pool; the server's end
  // waits for these and for no one else's.
  http::HandlerPool::Owner tasks;
  std::shared_ptr<http::HandlerPool::Sequence> reaping = tasks.sequence();

  mutable std::mutex m;  // sessions, rooms, websockets, the carrying server, handlers
  std::condition_variable wsGone;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::set<std::shared_ptr<Socket::Impl>>> rooms;
  std::map<WsConn*, std::weak_ptr<WsConn>> websockets;  // every open one, a probe too
  std::unique_ptr<http::Server> carrier;                // made at the first start, kept across closes
  bool listening = false;
  std::function<void(Socket&)> connectionHandler;
  std::function<void(Socket&, const std::string&)> errorHandler;
  http::ThrottledLog queueLog, capLog;

  void log(const std::string& text) {
    if (options.errorLog) options.errorLog(text);
  }

  // ---- sending ---------------------------------------------------------------------------------

  void send(Session& s, std::vector<EioPacket> packets) {
    std::vector<Outgoing> shared;
    for (auto& p : packets) shared.push_back(outgoing(std::move(p)));
    send(s, shared);
  }

  // Queues the packets; a session whose peer lets more than the cap wait is closed.
  void send(Session& s, const std::vector<Outgoing>& packets) {
    bool overflow = false;
    {
      std::lock_guard lock(s.m);
      if (s.closed) return;
      if (s.websocket && s.ws) {
        for (const auto& p : packets) overflow = !s.ws->send(p) || overflow;
        if (overflow) s.ws->abort();
      } else {
        for (const auto& p : packets) {
          s.outbox.push_back(p);
          s.queued += cost(p);
        }
        overflow = s.queued > options.limits.maxQueued;
      }
    }
    if (!overflow) return answerHeldPoll(s);
    queueLog.write(options.errorLog, "socket.io: a session closed: more than " +
                                         std::to_string(options.limits.maxQueued) + " bytes waited to be sent to it");
    closeSession(s.shared_from_this(), "transport error");
  }

  static EioPacket sioMessage(const SioPacket& p) { return {EioType::Message, false, encodeSio(p)}; }

  static EioPacket eventPacket(const std::string& event, const Json& args) {
    SioPacket p;
    p.type = SioType::Event;
    p.data = Json::array({event});
    for (const auto& a : args) p.data.push_back(a);
    return sioMessage(p);
  }

  // ---- sessions --------------------------------------------------------------------------------

  std::string openPacketData(const std::string& sid, bool websocketOnly) const {
    return Json({{"sid", sid},
                 {"upgrades", websocketOnly ? Json::array() : Json::array({"websocket"})},
                 {"pingInterval", options.limits.pingInterval.count()},
                 {"pingTimeout", options.limits.pingTimeout.count()}})
        .dump();
  }

  // A new session, or null when the server is full. At the cap, the oldest session that has not
  // polled within the grace after its handshake (a page gone or a handshake flood) makes room
  // for it. A page polls at once after its handshake, so no page in use is ever closed for
  // another: its end would stop what every page shares (the push loop).
  std::shared_ptr<Session> newSession(bool supportsBinary) {
    auto s = std::make_shared<Session>();
    s->supportsBinary = supportsBinary;
    s->sock = std::make_shared<Socket::Impl>(s, this, tasks.sequence());
    std::shared_ptr<Session> evicted;
    {
      std::lock_guard lock(m);
      if (sessions.size() >= options.limits.sessions) {
        const auto stale = Clock::now() - options.limits.firstPollGrace;
        for (const auto& [sid, other] : sessions) {
          if (!other->polled && other->opened <= stale && (!evicted || other->opened < evicted->opened)) {
            evicted = other;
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

  std::shared_ptr<Session> findSession(const std::string& sid) {
    std::lock_guard lock(m);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
  }

  // The socket.io side of a new session: the default namespace's connect, then the handler,
  // which runs on the socket's task before any of its events and before its disconnection.
  void connected(const std::shared_ptr<Session>& s) {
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

  template <typename F>
  void guarded(const char* what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log(std::string("socket.io: ") + what + " handler failed: " + e.what());
    }
  }

  void closeSession(const std::shared_ptr<Session>& s, const std::string& reason) {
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
  void disconnectSocket(const std::shared_ptr<Socket::Impl>& impl, const std::string& reason) {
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

  void protocolError(const std::shared_ptr<Session>& s, const std::string& error) {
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

  // ---- receiving -------------------------------------------------------------------------------

  void onPacket(const std::shared_ptr<Session>& s, EioPacket p) {
    {
      std::lock_guard lock(s->m);
      if (s->closed) return;
      s->lastSeen = Clock::now();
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

  void dispatch(const std::shared_ptr<Session>& s, SioPacket p) {
    auto impl = s->sock;
    std::weak_ptr<Session> weak = s;
    auto self = shared_from_this();
    impl->tasks->post([self, impl, weak, sid = s->sid, p = std::move(p)] {
      const std::string event = p.data[0].get<std::string>();
      Json args = Json::array();
      for (std::size_t i = 1; i < p.data.size(); ++i) args.push_back(p.data[i]);
      Socket::EventHandler h;
      {
        std::lock_guard lock(impl->m);
        if (!impl->connected) return;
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

  // ---- the engine.io end point -------------------------------------------------------------------

  struct Payload {
    std::string type;
    http::Body body;
  };

  Payload payload(const Session& s, const std::string& j, const std::vector<Outgoing>& packets) const {
    const bool anyBinary =
        std::any_of(packets.begin(), packets.end(), [](const Outgoing& p) { return p->packet.binary; });
    if (!j.empty() || (s.supportsBinary && anyBinary)) {
      std::vector<EioPacket> copies;
      for (const auto& p : packets) copies.push_back(p->packet);
      if (!j.empty()) return {"text/javascript; charset=UTF-8", body(jsonpWrap(j, encodeTextPayload(copies)))};
      return {"application/octet-stream", body(encodeBinaryPayload(copies))};
    }
    // The common case, one broadcast packet: every page's reply is the same shared bytes.
    if (packets.size() == 1) return {"text/plain; charset=UTF-8", packets.front()->textEntry()};
    std::string text;
    for (const auto& p : packets) text += *p->textEntry();
    return {"text/plain; charset=UTF-8", body(std::move(text))};
  }

  static http::Body body(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

  // What a poll answers now, or nothing while it must wait. Called with the session's lock.
  static std::optional<std::vector<Outgoing>> ready(Session& s) {
    std::vector<Outgoing> packets;
    if (!s.outbox.empty()) {
      packets.assign(s.outbox.begin(), s.outbox.end());
      s.outbox.clear();
      s.queued = 0;
    } else if (s.closed) {
      packets.push_back(outgoing({EioType::Close, false, {}}));
    } else if (s.upgrading || s.websocket) {
      packets.push_back(outgoing({EioType::Noop, false, {}}));  // let the client pause for its upgrade
    } else {
      return std::nullopt;
    }
    return packets;
  }

  // Answers the held poll when there is something to answer.
  void answerHeldPoll(Session& s) {
    std::shared_ptr<http::Responder> r;
    http::Headers headers;
    Payload p;
    {
      std::lock_guard lock(s.m);
      if (!s.held) return;
      auto packets = ready(s);
      if (!packets) return;
      r = std::move(s.held);
      headers = std::move(s.heldHeaders);
      p = payload(s, s.heldJ, *packets);
      s.pollWaiting = false;
    }
    headers.emplace_back("Content-Type", p.type);
    r->send(200, std::move(headers), std::move(p.body));
  }

  // `up` is the connection of a websocket upgrade request, null for other requests; it stays
  // when the engine does not take it.
  void serve(http::Context& c, std::unique_ptr<http::UpgradedStream>& up) {
    const std::string transport = c.query("transport"), sid = c.query("sid"), j = c.query("j");
    const bool upgradeRequest = up != nullptr;
    if (c.query("EIO") != "3") return errorReply(c, EioError::UnsupportedVersion);
    if (transport != "polling" && transport != "websocket") return errorReply(c, EioError::UnknownTransport);
    if (!j.empty() && (!isJsonpIndex(j) || transport != "polling")) return errorReply(c, EioError::BadRequest);
    if (transport == "websocket" && (!upgradeRequest || c.method() != "GET"))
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
      return poll(s, c, j, true);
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
    if (c.method() == "GET") return poll(s, c, j, false);
    if (c.method() == "POST") return post(s, c, j);
    if (c.method() == "OPTIONS") {
      c.addHeader("Access-Control-Allow-Headers", "Content-Type");
      return c.blob(200, "text/plain; charset=UTF-8", "");
    }
    errorReply(c, EioError::BadRequest);
  }

  // A poll answers at once when something waits; else it is held (a request in progress of the
  // carrying server) until a packet, the upgrade or the session's end answers it, or the peer goes.
  void poll(const std::shared_ptr<Session>& s, http::Context& c, const std::string& j, bool handshake) {
    std::unique_lock lock(s->m);
    if (s->pollWaiting) {
      lock.unlock();
      errorReply(c, EioError::BadRequest);
      return closeSession(s, "transport error");  // two polls at once
    }
    if (!handshake) s->polled = true;
    if (auto packets = ready(*s)) {
      Payload p = payload(*s, j, *packets);
      lock.unlock();
      return c.shared(200, p.type, std::move(p.body));
    }
    auto r = c.defer();
    s->pollWaiting = true;
    s->held = r;
    s->heldHeaders = c.responseHeaders();
    s->heldJ = j;
    lock.unlock();
    r->onCancel([weak = std::weak_ptr<Session>(s), r] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->m);
      if (s->held != r) return;
      s->held.reset();
      s->pollWaiting = false;
    });
  }

  void post(const std::shared_ptr<Session>& s, http::Context& c, const std::string& j) {
    {
      std::unique_lock lock(s->m);
      if (s->posting) {
        lock.unlock();
        errorReply(c, EioError::BadRequest);
        return closeSession(s, "transport error");  // two posts at once
      }
      s->posting = true;
    }
    std::optional<std::vector<EioPacket>> packets;
    if (!j.empty()) {
      if (auto text = jsonpPayload(c.body())) packets = decodeTextPayload(*text);
    } else if (c.header("Content-Type").starts_with("application/octet-stream")) {
      packets = decodeBinaryPayload(c.body());
    } else {
      packets = decodeTextPayload(c.body());
    }
    {
      std::lock_guard lock(s->m);
      s->posting = false;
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
  bool takeOver(std::unique_ptr<http::UpgradedStream>& up, const std::shared_ptr<Session>& s, bool probe) {
    std::shared_ptr<WsConn> conn;
    if (probe) {
      // Checked and claimed under one lock: two upgrades of one session may come at once.
      std::lock_guard lock(s->m);
      if (s->closed || s->websocket || s->upgrading || s->ws || !s->probe.expired()) return false;
      conn = std::make_shared<WsConn>(*up, this, options.limits.maxQueued);
      s->probe = conn;
    } else {
      conn = std::make_shared<WsConn>(*up, this, options.limits.maxQueued);
    }
    up.reset();
    {
      std::lock_guard lock(m);
      websockets[conn.get()] = conn;
    }
    conn->ws.read_message_max(options.limits.bodyLimit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options.limits.sendTimeout;
    t.idle_timeout = websocket::stream_base::none();  // the ping time-out watches the peer
    t.keep_alive_pings = false;
    conn->ws.set_option(t);
    const std::string cookie = probe ? std::string() : options.cookie + "=" + s->sid + "; Path=/; HttpOnly";
    conn->ws.set_option(websocket::stream_base::decorator([cookie](websocket::response_type& res) {
      if (!cookie.empty()) res.set(bhttp::field::set_cookie, cookie);
    }));
    s->polled = true;
    auto self = shared_from_this();
    conn->ws.async_accept(conn->request, [self, conn, s, probe](const boost::system::error_code& ec) {
      // The session may have ended while the 101 went out (the reaper, the server's end): the
      // connection then closes with this handler, and the session is not announced.
      bool gone = ec || conn->closing;
      if (!gone) {
        std::lock_guard lock(s->m);
        gone = s->closed;
        if (!gone && !probe) {
          s->websocket = true;
          s->ws = conn;
        }
      }
      if (gone) {
        if (!probe) return self->closeSession(s, "transport error");
        std::lock_guard lock(s->m);
        if (s->probe.lock() == conn) s->probe.reset();
        return;
      }
      conn->accepted = true;
      conn->session = s;
      conn->probe = probe;
      if (!probe) {
        self->send(*s, {EioPacket{EioType::Open, false, self->openPacketData(s->sid, true)}});
        self->connected(s);
      }
      conn->readNext();
    });
    return true;
  }

  void onWsMessage(const std::shared_ptr<WsConn>& w, std::string data, bool binary) {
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
          for (const auto& q : s->outbox) overflow = !w->send(q) || overflow;
          if (overflow) w->abort();
          s->outbox.clear();
          s->queued = 0;
          s->lastSeen = Clock::now();
        }
        answerHeldPoll(*s);
        if (overflow) closeSession(s, "transport error");
      }
      return;
    }
    onPacket(s, std::move(*p));
  }

  void onWsEnd(const std::shared_ptr<WsConn>& w, const boost::system::error_code& ec) {
    auto s = std::move(w->session);
    if (!s) return;
    if (w->probe) {
      std::lock_guard lock(s->m);
      s->upgrading = false;  // the upgrade failed: polling goes on
      if (s->probe.lock() == w) s->probe.reset();
      return;
    }
    const bool clean = ec == websocket::error::closed || ec == asio::error::eof;
    closeSession(s, clean ? "transport close" : "transport error");
  }

  // ---- the ping time-out -----------------------------------------------------------------------

  void reap() {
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

  void scheduleReap() {
    const auto tick =
        std::clamp<std::chrono::milliseconds>((options.limits.pingInterval + options.limits.pingTimeout) / 20,
                                              std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    // Once the server's end has stopped its tasks, neither this nor a later one runs.
    reaping->postAfter(tick, [this] {
      reap();
      scheduleReap();
    });
  }

  // ---- the carrying HTTP server ------------------------------------------------------------------

  // An upgrade request of the engine.io path: when the engine did not take the connection, the
  // reply is written on it and it closes.
  void onUpgrade(http::Context& c, std::unique_ptr<http::UpgradedStream> up) {
    try {
      serve(c, up);
    } catch (const std::exception& e) {
      log("socket.io: handler of " + c.path() + " failed: " + e.what());
      c = http::Context(c.method(), c.target(), {}, {});
      c.string(500, "Internal Server Error");
    }
    if (!up) return;
    struct Refusal {
      std::shared_ptr<http::UpgradedStream> up;
      bhttp::response<bhttp::string_body> res;
    };
    auto r = std::make_shared<Refusal>(Refusal{std::move(up), {}});
    r->res.result(static_cast<unsigned>(c.status()));
    r->res.version(r->up->request.version());
    for (const auto& [k, v] : c.responseHeaders()) r->res.insert(k, v);
    r->res.body() = c.responseBody();
    r->res.keep_alive(false);
    r->res.prepare_payload();
    r->up->stream.expires_after(options.limits.sendTimeout);
    bhttp::async_write(r->up->stream, r->res, [r](const boost::system::error_code&, std::size_t) {
      boost::system::error_code ignored;
      r->up->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      r->up->stream.close();
    });
  }

  void closeListener() {
    http::Server* c;
    {
      std::lock_guard lock(m);
      if (!listening) return;
      listening = false;
      c = carrier.get();
    }
    // Held polls and requests in progress end without a reply; websockets go on.
    c->shutdown(std::chrono::milliseconds(0));
  }
};

// ---- WsConn ------------------------------------------------------------------------------------

WsConn::WsConn(http::UpgradedStream& up, ServerImpl* srv, std::size_t cap)
    : ws(std::move(up.stream)),
      slot(std::move(up.slot)),
      request(std::move(up.request)),
      server(srv),
      sendTimer(ws.get_executor()),
      maxQueued(cap) {}

WsConn::~WsConn() {
  {
    std::lock_guard lock(server->m);
    server->websockets.erase(this);
  }
  server->wsGone.notify_all();
}

bool WsConn::send(Outgoing p) {
  const std::size_t c = cost(p);
  if (queued.fetch_add(c) + c > maxQueued) {
    queued -= c;
    return false;
  }
  asio::post(ws.get_executor(), [self = shared_from_this(), p = std::move(p), c]() mutable {
    if (self->closing) {
      self->queued -= c;
      return;
    }
    self->queue.push_back(std::move(p));
    if (!self->writing) self->writeNext();
  });
  return true;
}

// Every write and the closing handshake must be taken by the peer within the send time-out.
void WsConn::armSendTimer() {
  sendTimer.expires_after(server->options.limits.sendTimeout);
  sendTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    beast::get_lowest_layer(self->ws).close();
  });
}

void WsConn::writeNext() {
  if (queue.empty()) {
    writing = false;
    if (closing) {
      armSendTimer();
      ws.async_close(websocket::close_code::normal,
                     [self = shared_from_this()](const boost::system::error_code&) { self->sendTimer.cancel(); });
    }
    return;
  }
  writing = true;
  ws.binary(queue.front()->packet.binary);
  armSendTimer();
  // The front stays queued until written: it holds the shared frame's bytes.
  ws.async_write(asio::buffer(queue.front()->frame()),
                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                   self->sendTimer.cancel();
                   self->queued -= cost(self->queue.front());
                   self->queue.pop_front();
                   if (ec) {
                     for (const auto& p : self->queue) self->queued -= cost(p);
                     self->queue.clear();
                     self->writing = false;
                     return;
                   }
                   self->writeNext();
                 });
}

void WsConn::close() {
  auto self = shared_from_this();
  asio::post(ws.get_executor(), [self] {
    if (self->closing) return;
    self->closing = true;
    self->session.reset();
    if (!self->accepted) return;  // the accept under way sees `closing` and lets the connection go
    if (!self->writing) {
      self->armSendTimer();
      self->ws.async_close(websocket::close_code::normal,
                           [self](const boost::system::error_code&) { self->sendTimer.cancel(); });
    }
  });
}

void WsConn::abort() {
  asio::post(ws.get_executor(), [self = shared_from_this()] {
    self->closing = true;
    self->session.reset();
    beast::get_lowest_layer(self->ws).close();
  });
}

void WsConn::readNext() {
  ws.async_read(buffer, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      self->server->onWsEnd(self, ec);
      return;
    }
    std::string data = beast::buffers_to_string(self->buffer.data());
    self->buffer.consume(self->buffer.size());
    self->server->onWsMessage(self, std::move(data), !self->ws.got_text());
    self->readNext();
  });
}

// ---- Socket ------------------------------------------------------------------------------------

void Socket::on(const std::string& event, EventHandler handler) {
  std::lock_guard lock(impl_->m);
  if (impl_->connected) impl_->handlers[event] = std::move(handler);
}

void Socket::onDisconnect(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(impl_->m);
  if (!impl_->ended) return impl_->onDisconnect.push_back(std::move(handler));
  // Closed already: it runs now, on the socket's task.
  impl_->tasks->post(
      [impl = impl_, h = std::move(handler)] { impl->server->guarded("disconnect", [&] { h(impl->endReason); }); });
}

void Socket::emit(const std::string& event, const nlohmann::json& args) {
  if (auto s = impl_->session.lock()) impl_->server->send(*s, {ServerImpl::eventPacket(event, args)});
}

void Socket::join(const std::string& room) {
  // Both under the server's lock, so that a disconnection meanwhile cannot leave it in the room.
  std::lock_guard lock(impl_->server->m);
  std::lock_guard socketLock(impl_->m);
  if (!impl_->connected) return;
  impl_->rooms.insert(room);
  impl_->server->rooms[room].insert(impl_);
}

void Socket::leave(const std::string& room) {
  {
    std::lock_guard lock(impl_->m);
    impl_->rooms.erase(room);
  }
  std::lock_guard lock(impl_->server->m);
  auto it = impl_->server->rooms.find(room);
  if (it == impl_->server->rooms.end()) return;
  it->second.erase(impl_);
  if (it->second.empty()) impl_->server->rooms.erase(it);
}

void Socket::disconnect() {
  if (auto s = impl_->session.lock()) {
    impl_->server->send(*s, {ServerImpl::sioMessage(SioPacket{SioType::Disconnect, "/", std::nullopt, nullptr, 0})});
    impl_->server->disconnectSocket(impl_, "server namespace disconnect");
  }
}

bool Socket::connected() const {
  std::lock_guard lock(impl_->m);
  return impl_->connected;
}

// ---- Server ------------------------------------------------------------------------------------

Server::Server(Options options) : impl_(std::make_shared<ServerImpl>(std::move(options))) { impl_->scheduleReap(); }

Server::~Server() {
  impl_->closeListener();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(impl_->m);
    for (const auto& [sid, s] : impl_->sessions) all.push_back(s);
  }
  for (const auto& s : all) impl_->closeSession(s, "server shutting down");
  // Give the websockets' closing handshakes a moment, then end the rest: each holds a place of
  // the carrying server and runs on its threads.
  auto gone = [&](std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->m);
    return impl_->wsGone.wait_for(lock, limit, [&] { return impl_->websockets.empty(); });
  };
  if (!gone(std::chrono::milliseconds(500))) {
    std::vector<std::shared_ptr<WsConn>> left;
    {
      std::lock_guard lock(impl_->m);
      for (const auto& [raw, weak] : impl_->websockets) {
        if (auto w = weak.lock()) left.push_back(std::move(w));
      }
    }
    for (const auto& w : left) w->abort();
    left.clear();
    gone(std::chrono::seconds(5));
  }
  impl_->carrier.reset();
  impl_->tasks.stop();
}

void Server::onConnection(std::function<void(Socket&)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->connectionHandler = std::move(handler);
}

void Server::onError(std::function<void(Socket&, const std::string&)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->errorHandler = std::move(handler);
}

void Server::broadcastTo(const std::string& room, const std::string& event, const nlohmann::json& args) {
  const std::vector<Outgoing> p{outgoing(ServerImpl::eventPacket(event, args))};
  std::vector<std::shared_ptr<Session>> members;
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->rooms.find(room);
    if (it == impl_->rooms.end()) return;
    for (const auto& sock : it->second) {
      if (auto s = sock->session.lock()) members.push_back(std::move(s));
    }
  }
  for (const auto& s : members) impl_->send(*s, p);
}

std::size_t Server::roomSize(const std::string& room) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->rooms.find(room);
  return it == impl_->rooms.end() ? 0 : it->second.size();
}

std::size_t Server::sessions() const {
  std::lock_guard lock(impl_->m);
  return impl_->sessions.size();
}

std::error_code Server::start(std::string_view address, std::string* why) {
  std::lock_guard lock(impl_->m);
  if (impl_->listening) {
    if (why) *why = "server already running";
    return std::make_error_code(std::errc::device_or_resource_busy);
  }
  if (!impl_->carrier) {
    std::weak_ptr<ServerImpl> weak = impl_;
    Options::Endpoint engine{[weak](http::Context& c) {
                               std::unique_ptr<http::UpgradedStream> none;
                               if (auto impl = weak.lock()) return impl->serve(c, none);
                               c.string(503, "Service Unavailable");
                             },
                             [weak](http::Context& c, std::unique_ptr<http::UpgradedStream> up) {
                               if (auto impl = weak.lock()) impl->onUpgrade(c, std::move(up));
                             }};
    std::shared_ptr<const http::Router> router;
    if (impl_->options.routes) {
      router = impl_->options.routes(engine);
    } else {
      auto own = std::make_shared<http::Router>();
      own->Prefix(impl_->options.path, engine.request, http::Run::Inline);
      own->Upgrade(impl_->options.path, engine.upgrade);
      router = std::move(own);
    }
    http::ServerOptions o;
    o.name = "socket.io";
    o.limits = impl_->options.limits;
    o.errorLog = impl_->options.errorLog;
    impl_->carrier = std::make_unique<http::Server>(router, std::move(o));
  }
  raiseDescriptorLimit();
  if (auto ec = impl_->carrier->start(address, why)) return ec;
  impl_->listening = true;
  return {};
}

void Server::close() { impl_->closeListener(); }

bool Server::listening() const {
  std::lock_guard lock(impl_->m);
  return impl_->listening;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(impl_->m);
  return impl_->listening ? impl_->carrier->port() : 0;
}

}  // namespace qor::sio
