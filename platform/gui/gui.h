// The desktop side of the service: the GUI thread's message loop, the log window, the
// notification-area (tray) icon with its menu, message boxes, opening programs, and the lock
// that keeps one instance per user.
// This backend is headless: the log window writes to standard output, the tray menu's actions
// are run by trigger() (in-process callers and tests), message boxes go to standard error, and
// SIGINT/SIGTERM end the message loop as the tray's quit would.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs/fs.h"

namespace qor::gui {

// The GUI thread's message loop (one per process).
class Application {
 public:
  static Application& instance();
  // Runs posted tasks on the calling thread, which becomes the GUI thread, until quit; returns
  // the exit code given to quit. May run again after it returned.
  int run();
  void quit(int code);                     // any thread
  void post(std::function<void()> task);   // any thread; runs on the GUI thread
  bool running() const;
  bool onGuiThread() const;

 private:
  struct Impl;
  Application();
  std::unique_ptr<Impl> impl_;
};

// SIGINT and SIGTERM end the message loop with code 0. Call before any other thread starts.
void quitOnTerminationSignals();

class LogWindow {
 public:
  explicit LogWindow(std::string title);
  const std::string& title() const { return title_; }
  // Appends text as it is (headless: to standard output; a trailing CR LF is written as LF).
  void appendText(std::string_view text);
  void setVisible(bool visible);
  bool isVisible() const;

 private:
  std::string title_;
  mutable std::mutex m_;
  bool visible_ = true;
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
  std::error_code showBalloon(std::string_view title, std::string_view text);  // information kind
  void dispose();  // removes the icon

  // The left mouse button on the icon.
  std::function<void()> onLeftClick;

  // What a user would see and do: entry texts in menu order, whether one is enabled, and a
  // click on an enabled entry, run on the GUI thread (false when absent or disabled).
  std::vector<std::string> actionTexts() const;
  bool isEnabled(std::string_view text) const;
  bool trigger(std::string_view text);
  void clickLeft();
  std::string toolTip() const;
  std::vector<std::string> balloons() const;  // "title\ntext" of each balloon shown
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

// Takes an exclusive lock on the file (created when missing) for the life of the process or
// until releaseInstanceLock.
enum class InstanceLock { Acquired, HeldElsewhere, Unavailable };
InstanceLock acquireInstanceLock(const fs::Path& lockFile);
void releaseInstanceLock();

}  // namespace qor::gui
