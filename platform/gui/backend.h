// What gui.cpp asks of a backend: the window system's side (GTK 3 with libnotify in gui_gtk.cpp,
// Win32 in gui_win32.cpp, none in gui_none.cpp) and the operating system's side (gui_posix.cpp,
// gui_win32.cpp). Every window-system call but post, quit and init runs on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/gui/gui.h"

namespace qor::gui {

// Window and Tray, declared in gui.h, are each backend's own.
namespace backend {

bool displayNamed();                    // a display to open is named (POSIX: $DISPLAY, $WAYLAND_DISPLAY)
bool available();                       // built with a window system
bool init();                            // opens the display; false when there is none
void run();                             // the main loop, until quit
void quit();                            // any thread
void post(std::function<void()> task);  // any thread

std::shared_ptr<Window> makeWindow(LogWindow& owner, int width, int height, int minWidth, int minHeight);
void append(Window& w, std::string_view text);
void show(Window& w, bool visible);
std::string text(const Window& w);
void destroy(Window& w);

std::shared_ptr<Tray> makeTray(TrayIcon& owner);
std::error_code setIcon(Tray& t, const std::string& file);
void setToolTip(Tray& t, const std::string& text);
void addEntry(Tray& t, const std::string& text, std::function<void()> action);
void setEnabled(Tray& t, std::size_t index, bool enabled);
void setVisible(Tray& t, bool visible);
// Shows the balloon once the icon is in the notification area; shown is posted to the GUI thread
// once it was.
void showBalloon(Tray& t, const std::string& title, const std::string& text, std::function<void()> shown);
void dispose(Tray& t);

void messageBox(const std::string& title, const std::string& text);
bool messageBoxFromAnyThread();  // else only from the GUI thread, with the desktop on

}  // namespace backend

namespace os {

// Starts a program, never through a shell (see launch).
int spawn(const std::vector<std::string>& argv, bool wait);

}  // namespace os

}  // namespace qor::gui
