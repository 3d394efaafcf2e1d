// A socket.io server (socket.io revision 4 over engine.io revision 3: long-polling, JSONP polling
// and websocket with the upgrade from polling) in the default namespace, with rooms, broadcast and
// acknowledged events, carried by the service's HTTP server (platform/http: its router, limits,
// time-outs and connection cap): a held long-poll is a request in progress there, and a websocket
// upgrade takes over its connection. Each session and websocket may have at most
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
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"

namespace qor::sio {

struct Options {
  // The carrying server's time-outs and connection cap; the payload limit (limits.bodyLimit: a
  // POST body or websocket message); engine.io's ping (limits.pingInterval, limits.pingTimeout);
  // the bytes that may wait for one session (limits.maxQueued); and the sessions at once
  // (limits.sessions): at that cap the session left longest of those with neither a poll held
  // nor a websocket open that have not been heard from for limits.idleGrace makes room, its
  // end a disconnection as any other; when there is none a new one is refused with 503 and
  // engine.io's error. A session in use is never closed for another.
  http::Limits limits = http::socketioLimits();
  std::string cookie = "io";
  std::string path = "/socket.io/";
  std::function<void(std::string_view)> errorLog;  // one line per connection error
  // The engine.io end point as the handlers of its routes. They hold the server weakly: a request
  // that comes after its end answers 503, an upgrade's connection closes.
  struct Endpoint {
    http::Handler request;
    http::UpgradeHandler upgrade;
  };
  // Makes the port's routes at the first start: a Prefix and an Upgrade route of path whose
  // handlers end in the end point's, and whatever else the port serves. Every handler there must
  // answer at once or hold its reply (Run::Inline). None: the engine.io path alone.
  std::function<std::shared_ptr<const http::Router>(const Endpoint&)> routes;
};

class Server;
struct ServerImpl;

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
  friend struct ServerImpl;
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

  // Binds "host:port" (port 0 picks one) and serves in the background.
  std::error_code start(std::string_view address, std::string* why = nullptr);
  // Closes the listener; returns at once when none is open.
  void close();
  bool listening() const;
  std::uint16_t port() const;

 private:
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace qor::sio
