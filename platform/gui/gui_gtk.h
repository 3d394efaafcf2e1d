// The desktop backend's side of gui.cpp (GTK 3, libnotify). Every call but post, quit and init
// runs on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/gui/gui.h"

namespace qor::gui::gtk {

bool available();                       // built with GTK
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
void showBalloon(Tray& t, const std::string& title, const std::string& text);
void dispose(Tray& t);

void messageBox(const std::string& title, const std::string& text);

}  // namespace qor::gui::gtk
