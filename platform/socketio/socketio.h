// A socket.io server (socket.io revision 4 over engine.io revision 3: long-polling, JSONP polling
// and websocket with the upgrade from polling) in the default namespace, with rooms, broadcast and
// acknowledged events. It owns no server: its engine.io end point (Server::endpoint) hangs on the
// routes of an HTTP listener that its owner makes (platform/http: its router, time-outs and
// connection cap, listenerLimits()): a held long-poll is a request in progress there, and a
// websocket upgrade takes over its connection. Each session and websocket may have at most
// limits.maxQueued bytes waiting to be sent. The listener can be closed and started again while
// the sessions and handlers stay: after a close, open websockets go on, and further requests on
// open HTTP connections get an empty reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"

namespace qor::sio {

// The engine.io sessions (pages) served at once, beyond which a handshake answers engine.io's
// error. A session that is not connected (no poll held, no websocket open) and has not been heard
// from for the grace is a page gone or a flood, and may be closed to make room; a connected one
// never is. A page polls again as soon as a poll is answered, so the grace need only cover that
// turn, far below the ping's 85 s.
inline constexpr std::size_t kSessions = 1000;
inline constexpr std::chrono::seconds kIdleGrace{5};
// The carrying listener's connections: a polling page holds its long poll and opens another for
// each post, so twice the sessions, and a margin for handshakes and refusals beside them.
inline constexpr std::size_t kConnectionMargin = 64;
inline constexpr std::size_t kConnections = 2 * kSessions + kConnectionMargin;
// The descriptors the process asks for (its soft limit raised as far as the hard one lets): enough
// for that cap and every other listener's.
inline constexpr std::size_t kDescriptorsWanted = 1 << 16;
// engine.io's ping: the client pings every interval and a session not heard from within interval
// and time-out is closed ("ping timeout"). Both are sent to the client in the "open" packet.
inline constexpr std::chrono::seconds kPingInterval{25};
inline constexpr std::chrono::seconds kPingTimeout{60};
// Bytes that may wait to be sent to one session or websocket (a poll not yet made, a websocket the
// peer does not read); beyond, the session closes as a transport error.
inline constexpr std::size_t kMaxQueued = 1024 * 1024;
// A POST body or websocket message; more: 413, or the websocket closes.
inline constexpr std::size_t kPayloadLimit = 1024 * 1024;

struct Limits {
  // The sessions at once: at that cap the session left longest of those with neither a poll held
  // nor a websocket open that have not been heard from for idleGrace makes room, its end a
  // disconnection as any other; when there is none a new one is refused with 503 and engine.io's
  // error. A session in use is never closed for another.
  std::size_t sessions = kSessions;
  std::chrono::milliseconds idleGrace = kIdleGrace;
  std::chrono::milliseconds pingInterval = kPingInterval;
  std::chrono::milliseconds pingTimeout = kPingTimeout;
  std::size_t maxQueued = kMaxQueued;
  std::size_t payloadLimit = kPayloadLimit;  // a websocket message (a POST body: the listener's)
  // A websocket's handshake, write or closing handshake, and a refusal written on an upgrade's
  // connection, that the peer does not take in time end the connection.
  std::chrono::milliseconds sendTimeout = http::kSendTimeout;
};

// The limits of the HTTP listener that carries the engine: the shared time-outs, its own
// connection cap and the payload limit as its body limit.
inline http::Limits listenerLimits(const Limits& engine = {}) {
  http::Limits l;
  l.maxConnections = 2 * engine.sessions + kConnectionMargin;
  l.bodyLimit = engine.payloadLimit;
  return l;
}

struct Options {
  Limits limits;
  std::string cookie = "io";
  std::function<void(std::string_view)> errorLog;  // one line per connection error
};

// The engine.io end point as the handlers of its routes: a Prefix route (Run::Inline) and an
// Upgrade route of the engine.io path ("/socket.io/"). They hold the server weakly: a request
// that comes after its end answers 503, an upgrade's connection closes.
struct Endpoint {
  http::Handler request;
  http::UpgradeHandler upgrade;
};

class Server;
namespace detail {
struct Engine;
}  // namespace detail

// One client in the default namespace. Handlers run on the process's handler pool, one at a time
// for each socket, in the order the events came; an event that came before the socket's end (a
// payload's event and then its close packet) runs before the disconnect handlers.
class Socket {
 public:
  using Ack = std::function<void(const nlohmann::json& args)>;  // empty when the event has no id
  using EventHandler = std::function<void(const nlohmann::json& args, const Ack& ack)>;

  const std::string& id() const { return id_; }
  // Replaces an earlier handler of the event. args is an array; binary arguments arrive as json
  // binary values.
  void on(const std::string& event, EventHandler handler);
  // Runs once when the socket closes, for any reason: the client's disconnect, the transport's
  // end, the ping time-out.
  void onDisconnect(std::function<void(const std::string& reason)> handler);
  void emit(const std::string& event, const nlohmann::json& args);  // args: an array
  void join(const std::string& room);
  void leave(const std::string& room);
  void disconnect();
  bool connected() const;

  struct Impl;
  Socket(std::string id, std::shared_ptr<Impl> impl) : id_(std::move(id)), impl_(std::move(impl)) {}

 private:
  std::string id_;
  std::shared_ptr<Impl> impl_;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void onConnection(std::function<void(Socket&)> handler);
  // A protocol or transport error of a socket; the socket closes afterwards.
  void onError(std::function<void(Socket&, const std::string& error)> handler);
  // Sends an event to every socket in the room.
  void broadcastTo(const std::string& room, const std::string& event, const nlohmann::json& args);
  std::size_t roomSize(const std::string& room) const;
  std::size_t sessions() const;

  // The handlers of the engine.io path, for the carrying listener's router. Its owner ends the
  // server before that listener: the websockets run on the listener's threads.
  Endpoint endpoint() const;

 private:
  std::shared_ptr<detail::Engine> impl_;
};

}  // namespace qor::sio
