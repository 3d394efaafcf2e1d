// QorCard: start-up, the single-instance check, the ports' routers composed from the route
// modules, the HTTP servers (the socket.io port's too) and the orderly exit. Its settings (config/settings.h) and its tray
// (Tray.h) come with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/http.h"
#include "service/Tray.h"
#include "service/Version.h"
#include "service/config/settings.h"

namespace qor {

// A new router for the HTTP and HTTPS ports with the route modules' parts (ReaderWebapi_card,
// _device, _fp, FaceMatch) and the demo page's files, relative to the working folder.
std::shared_ptr<http::Router> getWebApiEcho();

// The single-instance check: ends the process with status 1 when another instance holds the
// data folder's lock; otherwise returns false and keeps the lock for the life of the process.
bool findQorCardexe();

// The entry point's work: start-up, the message loop, the exit steps. Returns the exit status.
int runQorCard();

// Starts the HTTP server on serverPort; stops it, letting running requests end within a grace.
void startHttpServer();
void stopHttpServer();

// Starts the socket.io port's listener on socketioPort (a taken port is not reported); closes it
// only, returning at once when it never started: the socket.io server and its handlers stay.
void startSocketio();
void closeSocketio();
// The bound socket.io port while serving, else 0.
std::uint16_t socketioListenPort();

// Starts the HTTPS server on httpsServerPort with server.crt and server.key of the data folder.
void startWebapi();

// Adds a step to run at exit, after the servers have stopped; the last added runs first.
void atQorExit(std::function<void()> step);

}  // namespace qor
