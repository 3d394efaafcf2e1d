// Builds without a window system: only the headless side of gui.cpp.
#include "platform/gui/backend.h"

namespace qor::gui::backend {

// Gives every backend call a body that needs no window system: the queries and init report false,
// the makers return null handles, text is empty, setIcon reports an error and the rest do nothing.
struct Window {};
struct Tray {};

bool displayNamed() { return false; }
bool available() { return false; }
bool init() { return false; }
void run() {}
void quit() {}
void post(std::function<void()>) {}
std::shared_ptr<Window> makeWindow(LogWindow&, int, int, int, int) { return nullptr; }
void append(Window&, std::string_view) {}
void show(Window&, bool) {}
std::string text(const Window&) { return {}; }
void destroy(Window&) {}
std::shared_ptr<Tray> makeTray(TrayIcon&) { return nullptr; }
// The only tray call that returns a failure; the other tray calls here ignore their arguments and
// report nothing.
std::error_code setIcon(Tray&, const std::string&) { return std::make_error_code(std::errc::not_supported); }
void setToolTip(Tray&, const std::string&) {}
void addEntry(Tray&, const std::string&, std::function<void()>) {}
void setEnabled(Tray&, std::size_t, bool) {}
void setVisible(Tray&, bool) {}
void showBalloon(Tray&, const std::string&, const std::string&, std::function<void()>) {}
void dispose(Tray&) {}
void messageBox(const std::string&, const std::string&) {}
bool messageBoxFromAnyThread() { return false; }

}  // namespace qor::gui::backend
