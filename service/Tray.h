// The tray icon, its menu and its actions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qor::gui {
class TrayIcon;
}

namespace qor {

// What the tray's start and stop actions switch, handed over by the program: the tray itself
// knows no server.
struct TrayServices {
  std::function<void()> start;  // reader discovery, HTTP and socket.io
  std::function<void()> stop;   // HTTP and socket.io, the push-read loop and a running discovery
};

// Sets up the tray icon and its menu, hides the log window and shows the first-run balloon. A
// failed step is logged and ends the process with status 1. trayIcon() answers the icon from
// then on.
void setupNotifyUi(TrayServices services);
// Takes the icon off the tray once the message loop has ended; trayIcon() is null from then on.
void disposeNotifyUi();
// Frees the tray icon; last of the exit.
void releaseNotifyUi();

// The tray icon while the message loop runs, else null.
gui::TrayIcon* trayIcon();

// Shows a balloon (information kind) on the tray icon from any thread: the GUI thread shows it;
// one asked for before the icon exists waits for the message loop, and one for which there is no
// icon is dropped.
void trayBalloon(std::string_view title, std::string_view text);

// Tray actions (run on the GUI thread).
void onStartService();
void onStopService();
void onOpenDemoPage();
void onOpenConfigFile();
void onExit();
// The left mouse button on the tray icon: shows or hides the log window.
void onTrayMouseDown();

// The demo page address for a bare port, "http://localhost:8989"; empty when the port is not
// a number from 1 to 65535.
std::string demoPageAddress(const std::string& port);

}  // namespace qor
