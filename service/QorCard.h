// QorCard: start-up, configuration, the single-instance check, the tray and the orderly exit.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/fs/fs.h"

namespace qor::gui {
class TrayIcon;
}

namespace qor {

extern const std::string qorVersion;  // "v3.2.2"

// Settings read by getConfigPorts.
extern std::string webapiPort;       // bare HTTP port
extern std::string serverPort;       // listen address of HTTP
extern std::string socketioPort;     // listen address of socket.io
extern std::string httpsServerPort;  // listen address of HTTPS
extern std::string httpsWebapiPort;  // bare HTTPS port, set only when the file was created
extern std::atomic<bool> enableQuit;

// APPDATA with "\" turned into "/", then "/Qoravint"; not created.
std::string getAppDataPath();
// The data folder in the platform's own form, created with its parents when missing.
fs::Path appDataDirectory();

// true when the path's status can be read; false with no error when it does not exist; false
// with the error for any other failure.
std::pair<bool, std::error_code> PathExists(const fs::Path& path);

// Reads config.ini in the data folder, or creates it with the defaults and its help header.
void getConfigPorts();

// The help header written at the top of a new config.ini (lines separated by CR LF).
std::string configHeader(const fs::Path& configFile);

// The single-instance check: ends the process with status 1 when another instance holds the
// data folder's lock; otherwise returns false and keeps the lock for the life of the process.
bool findQorCardexe();

// The entry point's work: start-up, the message loop, the exit steps. Returns the exit status.
int runQorCard();

// Tray actions (run on the GUI thread).
void onStartService();
void onStopService();
void onOpenDemoPage();
void onOpenConfigFile();
void onExit();
// The left mouse button on the tray icon: shows or hides the log window.
void onTrayMouseDown();

// Starts the HTTPS server on httpsServerPort with server.crt and server.key of the data folder.
void startWebapi();

// The tray icon while the message loop runs, else null.
gui::TrayIcon* trayIcon();

// Adds a step to run at exit, after the servers have stopped; the last added runs first.
void atQorExit(std::function<void()> step);

// The demo page address for a bare port, "http://localhost:8989"; empty when the port is not
// a number from 1 to 65535.
std::string demoPageAddress(const std::string& port);

}  // namespace qor
