// sio::Server and sio::Socket (socketio.h): the public face of the engine (engine.h), which the
// server owns and ends.
#include "platform/socketio/engine.h"

namespace qor::sio {

using detail::Engine;
using detail::Outgoing;
using detail::Session;

// ---- Socket ------------------------------------------------------------------------------------

// Until the disconnection has run: the connection handler of a socket that ended meanwhile still
// registers the handlers of the events that came before its end.
void Socket::on(const std::string& event, EventHandler handler) {
  std::lock_guard lock(impl_->m);
  if (!impl_->ended) impl_->handlers[event] = std::move(handler);
}

void Socket::onDisconnect(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(impl_->m);
  if (!impl_->ended) return impl_->onDisconnect.push_back(std::move(handler));
  // Closed already: it runs now, on the socket's task.
  impl_->tasks->post(
      [impl = impl_, h = std::move(handler)] { impl->engine->guarded("disconnect", [&] { h(impl->endReason); }); });
}

void Socket::emit(const std::string& event, const nlohmann::json& args) {
  if (auto s = impl_->session.lock()) impl_->engine->send(*s, {Engine::eventPacket(event, args)});
}

void Socket::join(const std::string& room) {
  // Both under the engine's lock, so that a disconnection meanwhile cannot leave it in the room.
  std::lock_guard lock(impl_->engine->m);
  std::lock_guard socketLock(impl_->m);
  if (!impl_->connected) return;
  impl_->rooms.insert(room);
  impl_->engine->rooms[room].insert(impl_);
}

void Socket::leave(const std::string& room) {
  {
    std::lock_guard lock(impl_->m);
    impl_->rooms.erase(room);
  }
  std::lock_guard lock(impl_->engine->m);
  auto it = impl_->engine->rooms.find(room);
  if (it == impl_->engine->rooms.end()) return;
  it->second.erase(impl_);
  if (it->second.empty()) impl_->engine->rooms.erase(it);
}

void Socket::disconnect() {
  if (auto s = impl_->session.lock()) {
    impl_->engine->send(*s, {Engine::sioMessage(SioPacket{SioType::Disconnect, "/", std::nullopt, nullptr, 0})});
    impl_->engine->disconnectSocket(impl_, "server namespace disconnect");
  }
}

bool Socket::connected() const {
  std::lock_guard lock(impl_->m);
  return impl_->connected;
}

// ---- Server ------------------------------------------------------------------------------------

Server::Server(Options options) : impl_(std::make_shared<Engine>(std::move(options))) { impl_->scheduleReap(); }

Server::~Server() { impl_->end(); }

void Server::onConnection(std::function<void(Socket&)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->connectionHandler = std::move(handler);
}

void Server::onError(std::function<void(Socket&, const std::string&)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->errorHandler = std::move(handler);
}

void Server::broadcastTo(const std::string& room, const std::string& event, const nlohmann::json& args) {
  const std::vector<Outgoing> p{detail::outgoing(Engine::eventPacket(event, args))};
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

Endpoint Server::endpoint() const { return impl_->endpoint(); }

}  // namespace qor::sio
