// The engine.io engine behind sio::Server: the sessions (their socket.io sockets in the default
// namespace, the rooms), the session cap, the ping time-out's reaper, what comes in on either
// transport and what goes out to it, and the end point that hands each request to a session's
// transport (polling.h, websocket.h). Every socket's handlers run as an ordered sequence on the
// process's handler pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/http/handler_pool.h"
#include "platform/socketio/codec.h"
#include "platform/socketio/outgoing.h"
#include "platform/socketio/polling.h"
#include "platform/socketio/socketio.h"
#include "platform/socketio/websocket.h"

namespace qor::sio {

namespace detail {
using Clock = std::chrono::steady_clock;
struct Session;
}  // namespace detail

struct Socket::Impl {
  Impl(std::weak_ptr<detail::Session> s, detail::Engine* e, std::shared_ptr<http::HandlerPool::Sequence> t)
      : session(std::move(s)), engine(e), tasks(std::move(t)) {}
  std::weak_ptr<detail::Session> session;
  detail::Engine* engine;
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

namespace detail {

// An engine.io session with its socket.io socket in the default namespace.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(bool supportsBinary) : polling(supportsBinary) {}

  std::string sid;
  std::mutex m;            // everything below, the polling transport's state too
  bool websocket = false;  // the transport is the websocket
  bool upgrading = false;  // a probe answered, the "5" not yet seen
  bool closed = false;
  Polling polling;
  std::shared_ptr<WsConn> ws;
  std::weak_ptr<WsConn> probe;                // the upgrade being tried; one at a time
  Clock::time_point lastSeen = Clock::now();  // the last packet: the ping time-out
  // The last request, packet, or end of a held poll or a probe: how long a session that is not
  // connected has been left.
  Clock::time_point lastActive = lastSeen;
  std::shared_ptr<Socket::Impl> sock;
  std::optional<SioPacket> partial;  // a binary event waiting for its attachments
  std::vector<std::string> parts;

  // A poll held or a websocket open (the transport or a probe): a page is there. Called with the
  // session's lock.
  bool transportOpen() const { return polling.holding() || ws || !probe.expired(); }
  // What a poll answers while nothing waits. Called with the session's lock.
  Polling::Idle idle() const {
    if (closed) return Polling::Idle::Close;
    return upgrading || websocket ? Polling::Idle::Noop : Polling::Idle::Wait;
  }
};

struct Engine final : std::enable_shared_from_this<Engine>, WsOwner {
  explicit Engine(Options o);

  Options options;
  // The handlers of the sockets and the reaper, on the process's handler pool; the server's end
  // waits for these and for no one else's.
  http::HandlerPool::Owner tasks;
  std::shared_ptr<http::HandlerPool::Sequence> reaping = tasks.sequence();
  std::atomic<bool> ending{false};  // the server's end has begun: the end point takes nothing more

  mutable std::mutex m;  // sessions, rooms, websockets, handlers
  std::condition_variable wsGone;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, std::set<std::shared_ptr<Socket::Impl>>> rooms;
  std::map<WsConn*, std::weak_ptr<WsConn>> websockets;  // every open one, a probe too
  std::function<void(Socket&)> connectionHandler;
  std::function<void(Socket&, const std::string&)> errorHandler;
  http::ThrottledLog queueLog, capLog;

  void log(const std::string& text) {
    if (options.errorLog) options.errorLog(text);
  }
  template <typename F>
  void guarded(const char* what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log(std::string("socket.io: ") + what + " handler failed: " + e.what());
    }
  }

  static EioPacket sioMessage(const SioPacket& p) { return {EioType::Message, false, encodeSio(p)}; }
  static EioPacket eventPacket(const std::string& event, const nlohmann::json& args);

  // Sending: queues the packets on the session's transport; a session whose peer lets more than
  // the cap wait is closed.
  void send(Session& s, std::vector<EioPacket> packets);
  void send(Session& s, const std::vector<Outgoing>& packets);
  // Answers the held poll when there is something to answer.
  void answerHeldPoll(Session& s);

  // Sessions.
  std::string openPacketData(const std::string& sid, bool websocketOnly) const;
  std::shared_ptr<Session> newSession(bool supportsBinary);
  std::shared_ptr<Session> findSession(const std::string& sid);
  void connected(const std::shared_ptr<Session>& s);
  void closeSession(const std::shared_ptr<Session>& s, const std::string& reason);
  void disconnectSocket(const std::shared_ptr<Socket::Impl>& impl, const std::string& reason);
  void protocolError(const std::shared_ptr<Session>& s, const std::string& error);

  // Receiving.
  void onPacket(const std::shared_ptr<Session>& s, EioPacket p);
  void dispatch(const std::shared_ptr<Session>& s, SioPacket p);

  // The end point: `up` is the connection of a websocket upgrade request, null for other
  // requests; it stays when the engine does not take it.
  Endpoint endpoint();
  void serve(http::Context& c, std::unique_ptr<http::UpgradedStream>& up);
  void onUpgrade(http::Context& c, std::unique_ptr<http::UpgradedStream> up);
  void poll(const std::shared_ptr<Session>& s, http::Context& c, const std::string& j);
  void post(const std::shared_ptr<Session>& s, http::Context& c, const std::string& j);
  bool takeOver(std::unique_ptr<http::UpgradedStream>& up, const std::shared_ptr<Session>& s, bool probe);

  // The websockets' side (WsOwner).
  void onWsMessage(const std::shared_ptr<WsConn>& w, std::string data, bool binary) override;
  void onWsEnd(const std::shared_ptr<WsConn>& w, const boost::system::error_code& ec) override;
  void onWsGone(WsConn* w) override;

  // The ping time-out.
  void reap();
  void scheduleReap();

  // The server's end: every session closed, the websockets given a moment for their closing
  // handshakes, then the tasks stopped.
  void end();
};

}  // namespace detail
}  // namespace qor::sio
