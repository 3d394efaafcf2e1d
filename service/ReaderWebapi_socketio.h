// socket.io push reading: the page events, the push-read loop and one read cycle, the socket.io
// server that carries them and its part of the socket.io port's routes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/socketio/socketio.h"
#include "service/ReaderWebapi.h"

namespace qor {

extern std::atomic<bool> reading;   // the push-read loop should go on
extern std::atomic<bool> readFp;    // read the card's fingerprint data too
extern std::atomic<bool> readOnce;  // a failed card search ends the cycle without a read

struct ReadCardResult {
  std::optional<std::string> json;   // the card record
  std::optional<std::string> error;  // "打开端口错误"
};
// One read cycle on m_iPort; the caller holds readerMutex.
ReadCardResult readcard(bool readfp);
// The push-read loop, started by "startRead" when none runs; it ends after the pause in which
// it finds `reading` false.
void pushReadLoop();

// The engine.io path and everything below it with the CORS answer a page's credentials need,
// ending in the socket.io server's end point (every handler answers at once or holds its reply);
// setupSocketIo first.
Routes socketIoRoutes();

// The socket.io server and its handlers, built once; the listener of the socket.io port that
// carries it is the start-up's (QorCard.h).
void setupSocketIo();
// Ends the push-read loop and the server, before the libraries are freed and before the listener
// that carries it.
void endSocketio();
// The open engine.io sessions.
std::size_t socketioSessions();

}  // namespace qor
