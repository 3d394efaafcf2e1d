// The desktop side of the service: the GUI thread's message loop, the log window, the
// notification-area (tray) icon with its menu, message boxes, opening programs, and the lock
// that keeps one instance per user.
// Two backends. Headless (the default, and CI's): the log window writes to standard output, the
// tray menu's actions are run by trigger() (in-process callers and tests), message boxes go to
// standard error. Desktop (GTK 3, chosen by startDesktop when a display is there): a tray icon
// with its menu, desktop notifications as balloons, a real log window. Both keep the state that
// trigger(), isEnabled() and the like report, and SIGINT/SIGTERM end the message loop as the
// tray's quit would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs/fs.h"

namespace qor::gui {

namespace backend {  // platform/gui/backend.h
struct Window;
struct Tray;
}  // namespace backend

// Turns the desktop backend on when $DISPLAY or $WAYLAND_DISPLAY is set and GTK can open the
// display; the calling thread becomes the GUI thread. Call once, first. false: headless.
bool startDesktop();
bool desktop();  // the desktop backend is on

// Window-style switches: process-wide, read when a main window is made (enableClose also while
// it lives). Bits of the style word as the system names them.
constexpr std::uint32_t kOverlappedWindow = 0x00CF0000;
constexpr std::uint32_t kMinimizeBox = 0x00020000;
constexpr std::uint32_t kMaximizeBox = 0x00010000;
constexpr std::uint32_t kSizeBorder = 0x00040000;
std::uint32_t winStyle();
bool enableClose();
void SetEnableClose(bool enable);
void SetMinimizeBox(bool box);  // false clears the bit; true changes nothing
void SetMaximizeBox(bool box);  // false clears the bit; true changes nothing
void SetFixedSize(bool fixed);  // true clears the sizing border; false changes nothing
void resetWindowStyle();        // back to kOverlappedWindow and closing allowed (tests)

// The GUI thread's message loop (one per process).
class Application {
 public:
  static Application& instance();
  // Runs posted tasks on the calling thread, which becomes the GUI thread, until quit; returns
  // the exit code given to quit. May run again after it returned.
  int run();
  void quit(int code);                    // any thread
  void post(std::function<void()> task);  // any thread; runs on the GUI thread
  bool running() const;
  bool onGuiThread() const;

 private:
  struct Impl;
  Application();
  std::unique_ptr<Impl> impl_;
  friend bool startDesktop();
};

// SIGINT and SIGTERM end the message loop with code 0, whichever thread takes them.
void quitOnTerminationSignals();

// The log window: a main window made with winStyle (no minimise box, maximise box or sizing
// border when their bits are clear) holding a read-only multi-line text with a vertical scroll
// bar. Its close box hides it while enableClose is false.
class LogWindow {
 public:
  static constexpr std::size_t kLineLimit = 100000;  // the newest lines kept (desktop)

  explicit LogWindow(std::string title, int width = 800, int height = 600, int minWidth = 320, int minHeight = 240);
  ~LogWindow();
  LogWindow(const LogWindow&) = delete;
  LogWindow& operator=(const LogWindow&) = delete;
  const std::string& title() const { return title_; }
  std::uint32_t style() const { return style_; }  // winStyle when it was made
  // Appends text on the GUI thread (headless: to standard output). A trailing CR LF ends the
  // line, and a line feed just before it makes no second one.
  void appendText(std::string_view text);
  void setVisible(bool visible);
  bool isVisible() const;
  // The close box: hides while enableClose is false, else closes (the window is gone).
  void requestClose();
  bool closed() const;
  // What the window holds, one "\n" a line (desktop; empty headless). GUI thread.
  std::string text() const;

 private:
  std::string title_;
  std::uint32_t style_;
  mutable std::mutex m_;
  bool visible_ = true;
  bool closed_ = false;
  std::shared_ptr<backend::Window> native_;
  friend struct backend::Window;
};

class TrayIcon {
 public:
  // Loads the icon file; an error when it cannot be read.
  std::error_code setIcon(const fs::Path& iconFile);
  std::error_code setToolTip(std::string_view text);
  // Adds a menu entry; returns its index.
  std::size_t addAction(std::string text, std::function<void()> action);
  void setEnabled(std::size_t index, bool enabled);
  std::error_code setVisible(bool visible);
  // A balloon of the information kind. One asked for before the icon is in the notification area
  // (the shell or tray host comes later, as at logon) is kept and shown once it is. shown runs on
  // the GUI thread once the balloon was shown (headless: at once); never when it could not be.
  std::error_code showBalloon(std::string_view title, std::string_view text, std::function<void()> shown = {});
  void dispose();  // removes the icon

  // The left mouse button on the icon.
  std::function<void()> onLeftClick;
  // Problems that do not end the program (no notification service, no tray host), as one line.
  std::function<void(std::string_view)> onError;

  // What a user would see and do: entry texts in menu order, whether one is enabled, and a
  // click on an enabled entry, run on the GUI thread (false when absent or disabled).
  std::vector<std::string> actionTexts() const;
  bool isEnabled(std::string_view text) const;
  bool trigger(std::string_view text);
  void clickLeft();
  std::string toolTip() const;
  std::vector<std::string> balloons() const;  // "title\ntext" of each balloon asked for
  bool isVisible() const;

 private:
  struct Entry {
    std::string text;
    std::function<void()> action;
    bool enabled = true;
  };
  mutable std::mutex m_;
  std::vector<Entry> entries_;
  std::string toolTip_;
  std::vector<std::string> balloons_;
  bool visible_ = false;
  bool disposed_ = false;
  std::shared_ptr<backend::Tray> native_;
};

// A message box with an information icon and no owner window.
void messageBox(std::string_view title, std::string_view text);

// Starts a program with its arguments (argv[0] is looked up on the search path), never through
// a shell; with wait, waits for it and returns its exit status, else 0 once it started; -1 when
// it could not be started.
using Launcher = std::function<int(const std::vector<std::string>& argv, bool wait)>;
int launch(const std::vector<std::string>& argv, bool wait);
// Replaces how programs are started (empty: the real launcher).
void setLauncher(Launcher launcher);

// The program that opens a web address or a document with the desktop's default application.
std::string desktopOpener();
// The command lines for launch that show a web address in the user's browser and open a text
// file for editing: Windows' own (cmd's start, notepad), elsewhere the desktop opener. cmd reads
// the address, so it must hold nothing but a scheme, a host and a numeric port.
std::vector<std::string> browseCommand(const std::string& address);
std::vector<std::string> editCommand(const std::string& file);

// Takes an exclusive lock on the file (created when missing) for the life of the process or
// until releaseInstanceLock.
enum class InstanceLock { Acquired, HeldElsewhere, Unavailable };
InstanceLock acquireInstanceLock(const fs::Path& lockFile);
void releaseInstanceLock();

}  // namespace qor::gui
