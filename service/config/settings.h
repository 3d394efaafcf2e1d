// The service's settings: its data folder and config.ini, read at start-up or created with the
// defaults and a help header.
#pragma once

#include <atomic>
#include <string>
#include <system_error>
#include <utility>

#include "platform/fs/fs.h"

namespace qor {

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

// The port of "host:port" ("localhost:5000" -> "5000"); the whole text when it has no colon.
std::string barePort(const std::string& address);

// The log line of a server that could not start on `address`: when the port could not be had,
// it also names the port and the config.ini setting (`setting`, "[Ports] webapiPort") that
// chooses it.
std::string serverStartLine(const std::string& why, const std::string& address, const char* setting);

}  // namespace qor
