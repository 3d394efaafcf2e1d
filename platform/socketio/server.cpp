#include <utility>  // before Asio: its C++20 headers use std::exchange without including it

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/http/address.h"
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

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr int kHandlerThreads = 4;
// What a queued packet costs beside its bytes (its node, its counters), so that a flood of
// empty packets is bounded too.
constexpr std::size_t kPacketOverhead = 64;

// One packet on its way out; a broadcast shares one among every session it goes to.
using Outgoing = std::shared_ptr<const EioPacket>;

std::size_t cost(const Outgoing& p) { return p->data.size() + kPacketOverhead; }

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

struct Session;
struct WsConn;

// One listening period, from start to close.
struct Period {
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;
};

// One HTTP connection, served by a thread of its own.
struct Conn {
  explicit Conn(tcp::socket s, std::shared_ptr<Period> p) : socket(std::move(s)), period(std::move(p)) {}
  tcp::socket socket;
  std::shared_ptr<Period> period;
  std::mutex m;
  bool busy = false;  // inside a request
  bool cut = false;
  void shut() {
    std::lock_guard lock(m);
    if (cut) return;
    cut = true;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

struct Socket::Impl {
  Impl(std::weak_ptr<Session> s, ServerImpl* srv, asio::thread_pool& pool)
      : session(std::move(s)), server(srv), strand(asio::make_strand(pool)) {}
  std::weak_ptr<Session> session;
  ServerImpl* server;
  asio::strand<asio::thread_pool::executor_type> strand;
  std::mutex m;
  std::map<std::string, EventHandler> handlers;
  std::vector<std::function<void(const std::string&)>> onDisconnect;
  std::set<std::string> rooms;
  bool connected = true;
};

// An engine.io session with its socket.io socket in the default namespace.
struct Session : std::enable_shared_from_this<Session> {
  std::string sid;
  std::mutex m;
  std::condition_variable cv;
  bool supportsBinary = false;
  bool websocket = false;  // the transport is the websocket
  bool upgrading = false;  // a probe answered, the "5" not yet seen
  bool pollWaiting = false;
  bool posting = false;
  bool closed = false;
  std::atomic<bool> polled{false};  // a poll after the handshake, or a websocket: the page is alive
  std::deque<Outgoing> outbox;
  std::size_t queued = 0;  // the outbox's cost
  std::shared_ptr<WsConn> ws;
  const Clock::time_point opened = Clock::now();
  Clock::time_point lastSeen = opened;
  std::shared_ptr<Socket::Impl> sock;
  std::optional<SioPacket> partial;  // a binary event waiting for its attachments
  std::vector<std::string> parts;
};

// A websocket, driven asynchronously on the server's I/O thread.
struct WsConn : std::enable_shared_from_this<WsConn> {
  WsConn(tcp::socket s, ServerImpl* srv, std::size_t cap)
      : ws(std::move(s)), server(srv), sendTimer(ws.get_executor()), maxQueued(cap) {}
  websocket::stream<tcp::socket> ws;
  ServerImpl* server;
  beast::flat_buffer buffer;
  asio::steady_timer sendTimer;  // a write or close the peer does not take in time ends the socket
  std::string frame;             // the frame being written
  std::deque<Outgoing> queue;
  const std::size_t maxQueued;
  std::atomic<std::size_t> queued{0};  // the cost of what is queued and being written
  bool writing = false;
  bool closing = false;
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
  explicit ServerImpl(Options o) : options(std::move(o)), pool(kHandlerThreads), work(asio::make_work_guard(io)) {}

  Options options;
  asio::io_context io;
  asio::thread_pool pool;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread ioThread;
  std::optional<asio::steady_timer> reaper;

  mutable std::mutex m;  // sessions, rooms, connections, listener, handlers
  std::condition_variable connsGone;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::set<std::shared_ptr<Socket::Impl>>> rooms;
  std::set<std::shared_ptr<Conn>> conns;
  std::shared_ptr<Period> period;
  std::vector<std::pair<std::string, Handler>> routes;
  std::function<void(Socket&)> connectionHandler;
  std::function<void(Socket&, const std::string&)> errorHandler;
  http::ThrottledLog queueLog;

  void log(const std::string& text) {
    if (options.errorLog) options.errorLog(text);
  }

  // ---- sending ---------------------------------------------------------------------------------

  void send(Session& s, std::vector<EioPacket> packets) {
    std::vector<Outgoing> shared;
    for (auto& p : packets) shared.push_back(std::make_shared<const EioPacket>(std::move(p)));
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
        overflow = s.queued > options.maxQueued;
        s.cv.notify_all();
      }
    }
    if (!overflow) return;
    queueLog.write(options.errorLog, "socket.io: a session closed: more than " + std::to_string(options.maxQueued) +
                                         " bytes waited to be sent to it");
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
                 {"pingInterval", options.pingInterval.count()},
                 {"pingTimeout", options.pingTimeout.count()}})
        .dump();
  }

  // A new session, or null when the server is full. At the cap, the oldest session that never
  // polled after its handshake (a page gone or a handshake flood) makes room for it.
  std::shared_ptr<Session> newSession(bool supportsBinary) {
    auto s = std::make_shared<Session>();
    s->supportsBinary = supportsBinary;
    s->sock = std::make_shared<Socket::Impl>(s, this, pool);
    std::shared_ptr<Session> evicted;
    {
      std::lock_guard lock(m);
      if (sessions.size() >= options.maxConnections) {
        for (const auto& [sid, other] : sessions) {
          if (!other->polled && (!evicted || other->opened < evicted->opened)) evicted = other;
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
  // which runs on the socket's task before any of its events.
  void connected(const std::shared_ptr<Session>& s) {
    send(*s, {sioMessage(SioPacket{SioType::Connect, "/", std::nullopt, nullptr, 0})});
    auto impl = s->sock;
    auto self = shared_from_this();
    asio::post(impl->strand, [self, impl, sid = s->sid] {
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
    std::shared_ptr<WsConn> ws;
    {
      std::lock_guard lock(s->m);
      if (s->closed) return;
      s->closed = true;
      ws = std::move(s->ws);
      s->cv.notify_all();
    }
    if (ws) ws->close();
    {
      std::lock_guard lock(m);
      sessions.erase(s->sid);
    }
    disconnectSocket(s->sock, s->sid, reason);
  }

  void disconnectSocket(const std::shared_ptr<Socket::Impl>& impl, const std::string& sid, const std::string& reason) {
    std::set<std::string> left;
    {
      std::lock_guard lock(impl->m);
      if (!impl->connected) return;
      impl->connected = false;
      left.swap(impl->rooms);
    }
    {
      std::lock_guard lock(m);
      for (const auto& r : left) {
        auto it = rooms.find(r);
        if (it == rooms.end()) continue;
        it->second.erase(impl);
        if (it->second.empty()) rooms.erase(it);
      }
    }
    auto self = shared_from_this();
    asio::post(impl->strand, [self, impl, sid, reason] {
      std::vector<std::function<void(const std::string&)>> handlers;
      {
        std::lock_guard lock(impl->m);
        handlers.swap(impl->onDisconnect);
        impl->handlers.clear();  // they hold the socket: let it go
      }
      for (auto& h : handlers) self->guarded("disconnect", [&] { h(reason); });
    });
  }

  void protocolError(const std::shared_ptr<Session>& s, const std::string& error) {
    auto impl = s->sock;
    auto self = shared_from_this();
    asio::post(impl->strand, [self, impl, sid = s->sid, error] {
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
      case SioType::Disconnect: disconnectSocket(s->sock, s->sid, "client namespace disconnect"); return;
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
    asio::post(impl->strand, [self, impl, weak, sid = s->sid, p = std::move(p)] {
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

  void reply(Session& s, http::Context& c, const std::string& j, std::vector<EioPacket> packets) {
    const bool anyBinary = std::any_of(packets.begin(), packets.end(), [](const EioPacket& p) { return p.binary; });
    if (!j.empty()) {
      c.blob(200, "text/javascript; charset=UTF-8", jsonpWrap(j, encodeTextPayload(packets)));
    } else if (s.supportsBinary && anyBinary) {
      c.blob(200, "application/octet-stream", encodeBinaryPayload(packets));
    } else {
      c.blob(200, "text/plain; charset=UTF-8", encodeTextPayload(packets));
    }
  }

  void serve(Exchange& ex) {
    http::Context& c = ex.http;
    const std::string transport = c.query("transport"), sid = c.query("sid"), j = c.query("j");
    const bool upgradeRequest = beast::iequals(c.header("Upgrade"), "websocket");
    if (c.query("EIO") != "3") return errorReply(c, EioError::UnsupportedVersion);
    if (transport != "polling" && transport != "websocket") return errorReply(c, EioError::UnknownTransport);
    if (!j.empty() && (!isJsonpIndex(j) || transport != "polling")) return errorReply(c, EioError::BadRequest);
    if (transport == "websocket" && (!upgradeRequest || c.method() != "GET"))
      return errorReply(c, EioError::BadRequest);

    if (sid.empty()) {
      if (c.method() != "GET") return errorReply(c, EioError::BadHandshakeMethod);
      auto s = newSession(transport == "polling" && j.empty() && c.query("b64").empty());
      if (!s) return c.blob(503, "application/json", R"({"code":3,"message":"Too many connections"})");
      if (transport == "websocket") {
        ex.upgrade_ = std::make_shared<std::pair<std::shared_ptr<Session>, bool>>(s, false);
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
      std::lock_guard lock(s->m);
      if (s->websocket || s->upgrading || s->ws) return errorReply(c, EioError::BadRequest);
      ex.upgrade_ = std::make_shared<std::pair<std::shared_ptr<Session>, bool>>(s, true);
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

  void poll(const std::shared_ptr<Session>& s, http::Context& c, const std::string& j, bool handshake) {
    std::shared_ptr<Period> p;
    {
      std::lock_guard lock(m);
      p = period;
    }
    std::unique_lock lock(s->m);
    if (s->pollWaiting) {
      lock.unlock();
      errorReply(c, EioError::BadRequest);
      return closeSession(s, "transport error");  // two polls at once
    }
    s->pollWaiting = true;
    if (!handshake) s->polled = true;
    s->cv.wait(lock,
               [&] { return s->closed || !s->outbox.empty() || s->upgrading || s->websocket || !p || p->stopping; });
    s->pollWaiting = false;
    std::vector<EioPacket> packets;
    if (!s->outbox.empty()) {
      for (const auto& p : s->outbox) packets.push_back(*p);
      s->outbox.clear();
      s->queued = 0;
    } else if (s->closed) {
      packets.push_back({EioType::Close, false, {}});
    } else {
      packets.push_back({EioType::Noop, false, {}});  // let the client pause for its upgrade
    }
    reply(*s, c, j, std::move(packets));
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
  void takeOver(tcp::socket socket, const bhttp::request<bhttp::string_body>& req, const std::shared_ptr<void>& token) {
    auto [s, probe] = *std::static_pointer_cast<std::pair<std::shared_ptr<Session>, bool>>(token);
    auto conn = std::make_shared<WsConn>(std::move(socket), this, options.maxQueued);
    conn->ws.read_message_max(options.maxPayload);
    const std::string cookie = probe ? std::string() : options.cookie + "=" + s->sid + "; Path=/; HttpOnly";
    conn->ws.set_option(websocket::stream_base::decorator([cookie](websocket::response_type& res) {
      if (!cookie.empty()) res.set(bhttp::field::set_cookie, cookie);
    }));
    boost::system::error_code ec;
    conn->ws.accept(req, ec);
    if (ec) {
      if (!probe) closeSession(s, "transport error");
      return;
    }
    conn->session = s;
    conn->probe = probe;
    s->polled = true;
    if (!probe) {
      {
        std::lock_guard lock(s->m);
        s->websocket = true;
        s->ws = conn;
      }
      send(*s, {EioPacket{EioType::Open, false, openPacketData(s->sid, true)}});
      connected(s);
    }
    asio::post(io, [conn] { conn->readNext(); });
  }

  void onWsMessage(const std::shared_ptr<WsConn>& w, std::string data, bool binary) {
    auto s = w->session;
    if (!s) return;
    auto p = binary ? decodeBinaryPacket(data) : decodeTextPacket(data);
    if (!p) return protocolError(s, "parse error");
    if (w->probe) {
      if (p->type == EioType::Ping && p->data == "probe") {
        w->send(std::make_shared<const EioPacket>(EioPacket{EioType::Pong, false, "probe"}));
        std::lock_guard lock(s->m);
        s->upgrading = true;
        s->cv.notify_all();
      } else if (p->type == EioType::Upgrade) {
        bool overflow = false;
        {
          std::lock_guard lock(s->m);
          if (!s->upgrading || s->closed) return;
          s->upgrading = false;
          s->websocket = true;
          s->ws = w;
          w->probe = false;
          for (const auto& q : s->outbox) overflow = !w->send(q) || overflow;
          if (overflow) w->abort();
          s->outbox.clear();
          s->queued = 0;
          s->lastSeen = Clock::now();
          s->cv.notify_all();
        }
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
      return;
    }
    const bool clean = ec == websocket::error::closed || ec == asio::error::eof;
    closeSession(s, clean ? "transport close" : "transport error");
  }

  // ---- the ping time-out -----------------------------------------------------------------------

  void reap() {
    const auto limit = options.pingInterval + options.pingTimeout;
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
        std::clamp<std::chrono::milliseconds>((options.pingInterval + options.pingTimeout) / 20,
                                              std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    reaper->expires_after(tick);
    reaper->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      reap();
      scheduleReap();
    });
  }

  // ---- the carrying HTTP server ------------------------------------------------------------------

  void dispatchHttp(Exchange& ex) {
    Handler h;
    std::size_t best = 0;
    {
      std::lock_guard lock(m);
      for (const auto& [prefix, handler] : routes) {
        if (ex.http.path().starts_with(prefix) && prefix.size() >= best) {
          best = prefix.size();
          h = handler;
        }
      }
    }
    if (!h) return ex.http.string(404, "404 page not found\n");
    h(ex);
  }

  void runConn(const std::shared_ptr<Conn>& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options.maxPayload);
      parser.header_limit(kHeaderLimit);
      boost::system::error_code ec;
      bhttp::read(conn->socket, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Request Entity Too Large";
        res.keep_alive(false);
        res.prepare_payload();
        bhttp::write(conn->socket, res, ec);
        break;
      }
      if (ec || conn->period->stopping) break;  // after a close: an empty reply
      {
        std::lock_guard lock(conn->m);
        if (conn->cut) break;
        conn->busy = true;
      }
      auto& req = parser.get();
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      http::Context c(std::string(req.method_string()), std::string(req.target()), req.body(), std::move(headers));
      Exchange ex(c);
      try {
        dispatchHttp(ex);
      } catch (const std::exception& e) {
        log("socket.io: handler of " + c.path() + " failed: " + e.what());
        c = http::Context(c.method(), c.target(), {}, {});
        c.string(500, "Internal Server Error");
      }
      if (ex.upgrade_) {
        {
          std::lock_guard lock(m);
          conns.erase(conn);
        }
        connsGone.notify_all();
        takeOver(std::move(conn->socket), req, ex.upgrade_);
        return;
      }
      {
        std::lock_guard lock(conn->m);
        conn->busy = false;
      }
      if (conn->period->stopping) break;
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.status()), req.version()};
      for (const auto& [k, v] : c.responseHeaders()) res.insert(k, v);
      if (req.method() != bhttp::verb::head) res.body() = c.responseBody();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(conn->socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    {
      std::lock_guard lock(conn->m);
      conn->cut = true;
      boost::system::error_code ec;
      conn->socket.shutdown(tcp::socket::shutdown_both, ec);
      conn->socket.close(ec);
    }
    {
      std::lock_guard lock(m);
      conns.erase(conn);
    }
    connsGone.notify_all();
  }

  void acceptNext(const std::shared_ptr<Period>& p) {
    auto self = shared_from_this();
    p->acceptor->async_accept([self, p](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || p->stopping) return;
      if (!ec) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Conn>(std::move(socket), p);
        bool room;
        {
          std::lock_guard lock(self->m);
          room = self->conns.size() < 2 * self->options.maxConnections + 16;
          if (room) self->conns.insert(conn);
        }
        if (room) {
          try {
            std::thread([self, conn] { self->runConn(conn); }).detach();
          } catch (const std::system_error& e) {
            self->log(std::string("socket.io: cannot start a connection task: ") + e.what());
            std::lock_guard lock(self->m);
            self->conns.erase(conn);
          }
        }
      } else {
        self->log("socket.io: accept error: " + ec.message());
      }
      self->acceptNext(p);
    });
  }

  void closeListener() {
    std::shared_ptr<Period> p;
    {
      std::lock_guard lock(m);
      p = std::move(period);
    }
    if (!p) return;
    p->stopping = true;
    std::promise<void> done;
    asio::post(io, [p, &done] {
      boost::system::error_code ec;
      p->acceptor->close(ec);
      done.set_value();
    });
    done.get_future().wait();
    std::vector<std::shared_ptr<Conn>> idle;
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(m);
      for (const auto& c : conns) {
        if (c->period != p) continue;
        std::lock_guard cl(c->m);
        if (!c->busy) idle.push_back(c);
      }
      for (const auto& [sid, s] : sessions) all.push_back(s);
    }
    for (const auto& c : idle) c->shut();
    for (const auto& s : all) {  // held polls end with an empty reply
      std::lock_guard sl(s->m);
      s->cv.notify_all();
    }
  }
};

// ---- WsConn ------------------------------------------------------------------------------------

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
  sendTimer.expires_after(http::kSendTimeout);
  sendTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(self->ws).close(ignored);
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
  ws.binary(queue.front()->binary);
  frame = encodePacket(*queue.front(), true);
  armSendTimer();
  ws.async_write(asio::buffer(frame), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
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
    boost::system::error_code ignored;
    beast::get_lowest_layer(self->ws).close(ignored);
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
  if (impl_->connected) impl_->onDisconnect.push_back(std::move(handler));
}

void Socket::emit(const std::string& event, const nlohmann::json& args) {
  if (auto s = impl_->session.lock()) impl_->server->send(*s, {ServerImpl::eventPacket(event, args)});
}

void Socket::join(const std::string& room) {
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->connected) return;
    impl_->rooms.insert(room);
  }
  std::lock_guard lock(impl_->server->m);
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
    impl_->server->disconnectSocket(impl_, id_, "server namespace disconnect");
  }
}

bool Socket::connected() const {
  std::lock_guard lock(impl_->m);
  return impl_->connected;
}

// ---- Server ------------------------------------------------------------------------------------

Server::Server(Options options) : impl_(std::make_shared<ServerImpl>(std::move(options))) {
  impl_->reaper.emplace(impl_->io);
  impl_->scheduleReap();
  impl_->ioThread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Server::~Server() {
  impl_->closeListener();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(impl_->m);
    for (const auto& [sid, s] : impl_->sessions) all.push_back(s);
  }
  for (const auto& s : all) impl_->closeSession(s, "server shutting down");
  {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(impl_->m);
      conns.assign(impl_->conns.begin(), impl_->conns.end());
    }
    for (const auto& c : conns) c->shut();
    std::unique_lock lock(impl_->m);
    impl_->connsGone.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->conns.empty(); });
  }
  impl_->pool.join();
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->reaper->cancel();
    impl->work.reset();
  });
  // Give the websockets' closing handshakes a moment, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  impl_->io.stop();
  impl_->ioThread.join();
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
  const std::vector<Outgoing> p{std::make_shared<const EioPacket>(ServerImpl::eventPacket(event, args))};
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

void Server::handle(std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->routes.emplace_back(std::move(prefix), std::move(handler));
}

void Server::serve(Exchange& ex) { impl_->serve(ex); }

std::error_code Server::start(std::string_view address, std::string* why) {
  auto fail = [&](std::error_code ec, std::string text) {
    if (why) *why = std::move(text);
    return ec;
  };
  if (listening()) return fail(std::make_error_code(std::errc::device_or_resource_busy), "server already running");
  tcp::endpoint ep;
  std::string bad;
  if (!http::parseAddress(address, ep, bad)) {
    return fail(std::make_error_code(std::errc::invalid_argument), "listen tcp " + std::string(address) + ": " + bad);
  }
  auto p = std::make_shared<Period>();
  boost::system::error_code ec;
  p->acceptor.emplace(impl_->io);
  p->acceptor->open(ep.protocol(), ec);
  if (!ec) p->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) p->acceptor->bind(ep, ec);
  if (!ec) p->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(std::error_code(ec.value(), std::system_category()),
                "listen tcp " + std::string(address) + ": " + ec.message());
  }
  p->port = p->acceptor->local_endpoint(ec).port();
  {
    std::lock_guard lock(impl_->m);
    impl_->period = p;
  }
  asio::post(impl_->io, [impl = impl_, p] { impl->acceptNext(p); });
  return {};
}

void Server::close() { impl_->closeListener(); }

bool Server::listening() const {
  std::lock_guard lock(impl_->m);
  return impl_->period != nullptr;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(impl_->m);
  return impl_->period ? impl_->period->port : 0;
}

}  // namespace qor::sio
