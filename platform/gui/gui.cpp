/*
 * Platform-neutral core of the GUI layer, which runs in one of two modes. Until startDesktop
 * succeeds, Application keeps its own task queue and run drains it on the calling thread; once a
 * desktop is started, post and quit hand everything to the backend's main loop. LogWindow and
 * TrayIcon record their state under their own mutex and forward changes to a native object on the
 * GUI thread only when a backend made one. Without a native object, log text goes to stdout and
 * the tray keeps only its recorded state. The window-style flags live in atomics that are read
 * when a LogWindow is made.
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "platform/gui/backend.h"
#include "platform/gui/gui.h"

namespace qor::gui {

namespace {

// Set by startDesktop under the Application mutex; post reads it under the same lock.
std::atomic<bool> g_desktop{false};
// Style bits narrowed by the Set* calls; each only clears a bit, so only resetWindowStyle turns
// bits back on.
std::atomic<std::uint32_t> g_winStyle{kOverlappedWindow};
std::atomic<bool> g_enableClose{true};

// Runs on the GUI thread: at once when called there, else posted.
void onGui(std::function<void()> task) {
  // Before any thread is the GUI thread, no id matches and the task is posted.
  if (Application::instance().onGuiThread()) {
    task();
  } else {
    Application::instance().post(std::move(task));
  }
}

}  // namespace

bool desktop() { return g_desktop.load(); }

std::uint32_t winStyle() { return g_winStyle.load(); }
bool enableClose() { return g_enableClose.load(); }
void SetEnableClose(bool enable) { g_enableClose = enable; }
void SetMinimizeBox(bool box) {
  if (!box) g_winStyle &= ~kMinimizeBox;
}
void SetMaximizeBox(bool box) {
  if (!box) g_winStyle &= ~kMaximizeBox;
}
void SetFixedSize(bool fixed) {
  if (fixed) g_winStyle &= ~kSizeBorder;
}
void resetWindowStyle() {
  g_winStyle = kOverlappedWindow;
  g_enableClose = true;
}

struct Application::Impl {
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool quitting = false;
  bool running = false;
  int code = 0;
  // The thread that runs tasks: the caller of startDesktop, or the caller of a console run,
  // cleared when that run ends. It is atomic so onGuiThread can read it without the mutex.
  std::atomic<std::thread::id> gui{};
};

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application& Application::instance() {
  // Never destroyed: the signal thread may still use it while the process ends.
  static Application* app = new Application;
  return *app;
}

bool startDesktop() {
  // Without a named display nothing is tried, and false comes back even if a desktop was started
  // before.
  if (!backend::displayNamed()) return false;
  if (g_desktop) return true;
  if (!backend::available() || !backend::init()) return false;
  Application::Impl& d = *Application::instance().impl_;
  std::deque<std::function<void()>> early;
  {
    // Flipping g_desktop and taking the queue under the lock that post holds means no task can
    // land in the old queue after the swap.
    std::lock_guard lock(d.m);
    d.gui = std::this_thread::get_id();
    g_desktop = true;
    early.swap(d.tasks);
  }
  // Tasks posted before the backend was chosen run in the main loop, in their order.
  for (auto& t : early) backend::post(std::move(t));
  return true;
}

int Application::run() {
  Impl& d = *impl_;
  if (desktop()) {
    {
      std::lock_guard lock(d.m);
      d.running = true;
    }
    backend::run();
    std::lock_guard lock(d.m);
    const int code = d.code;
    // quitting is cleared so that a later run, and the quit task that may still be queued, do not
    // end at once.
    d.quitting = false;
    d.running = false;
    return code;
  }
  {
    std::lock_guard lock(d.m);
    d.running = true;
    d.gui = std::this_thread::get_id();
  }
  std::unique_lock lock(d.m);
  for (;;) {
    // Tasks run before a quit takes effect: the loop ends only when quitting is set and the queue
    // is empty.
    d.cv.wait(lock, [&] { return d.quitting || !d.tasks.empty(); });
    if (!d.tasks.empty()) {
      auto task = std::move(d.tasks.front());
      d.tasks.pop_front();
      // Each task runs unlocked, so it may post, quit or query without deadlock.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    break;  // quitting and nothing left to run
  }
  const int code = d.code;
  d.quitting = false;
  d.running = false;
  d.gui = std::thread::id{};
  return code;
}

void Application::quit(int code) {
  {
    std::lock_guard lock(impl_->m);
    impl_->quitting = true;
    impl_->code = code;
  }
  impl_->cv.notify_all();
  if (desktop()) {
    // After the tasks posted so far; a quit left over from an earlier loop does nothing.
    backend::post([d = impl_.get()] {
      bool quitting;
      {
        std::lock_guard lock(d->m);
        quitting = d->quitting;
      }
      if (quitting) backend::quit();
    });
  }
}

void Application::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->m);
    // Checked under the lock, so a post cannot slip between startDesktop's flag change and its
    // swap of the queue.
    if (g_desktop) {
      backend::post(std::move(task));
      return;
    }
    impl_->tasks.push_back(std::move(task));
  }
  impl_->cv.notify_all();
}

bool Application::running() const {
  std::lock_guard lock(impl_->m);
  return impl_->running;
}

bool Application::onGuiThread() const { return impl_->gui.load() == std::this_thread::get_id(); }

LogWindow::LogWindow(std::string title, int width, int height, int minWidth, int minHeight)
    : title_(std::move(title)), style_(winStyle()) {
  // Without a desktop there is no native window, and appended text goes to stdout.
  if (desktop()) native_ = backend::makeWindow(*this, width, height, minWidth, minHeight);
}

LogWindow::~LogWindow() {
  if (native_) backend::destroy(*native_);
}

void LogWindow::appendText(std::string_view text) {
  if (native_) {
    if (Application::instance().onGuiThread()) {
      backend::append(*native_, text);
    } else {
      // The shared_ptr and the copied text keep both alive until the posted task runs.
      Application::instance().post([n = native_, t = std::string(text)] { backend::append(*n, t); });
    }
    return;
  }
  std::string out(text);
  // A CRLF ending becomes one LF: "a\r\n" prints as "a\n", and "a\n\r\n" also prints as "a\n",
  // with no extra blank line.
  if (out.ends_with("\r\n")) {
    out.resize(out.size() - 2);
    if (!out.ends_with("\n")) out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void LogWindow::setVisible(bool visible) {
  {
    std::lock_guard lock(m_);
    // Once closed, the window can no longer be shown or hidden.
    if (closed_) return;
    visible_ = visible;
  }
  if (native_) onGui([n = native_, visible] { backend::show(*n, visible); });
}

bool LogWindow::isVisible() const {
  std::lock_guard lock(m_);
  return visible_;
}

void LogWindow::requestClose() {
  // With closing disabled, a close request only hides the window, which can be shown again.
  if (!enableClose()) {
    setVisible(false);
    return;
  }
  {
    std::lock_guard lock(m_);
    closed_ = true;
    visible_ = false;
  }
  if (native_) onGui([n = native_] { backend::destroy(*n); });
}

bool LogWindow::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

// Without a native window there is no text to read; stdout output is not kept.
std::string LogWindow::text() const { return native_ ? backend::text(*native_) : std::string(); }

std::error_code TrayIcon::setIcon(const fs::Path& iconFile) {
  if (desktop()) {
    // On a desktop the native tray is made at the first setIcon; until then the other calls only
    // record state.
    if (!native_) native_ = backend::makeTray(*this);
    return backend::setIcon(*native_, iconFile.string());
  }
  std::ifstream in(iconFile, std::ios::binary);
  // Without a desktop the icon file is only checked: a missing, unreadable or empty file gives
  // no_such_file_or_directory.
  if (!in || in.peek() == std::ifstream::traits_type::eof()) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {};
}

std::error_code TrayIcon::setToolTip(std::string_view text) {
  {
    std::lock_guard lock(m_);
    toolTip_ = text;
  }
  if (native_) onGui([n = native_, t = std::string(text)] { backend::setToolTip(*n, t); });
  return {};
}

std::size_t TrayIcon::addAction(std::string text, std::function<void()> action) {
  std::size_t index;
  {
    std::lock_guard lock(m_);
    entries_.push_back(Entry{text, action, true});
    // The index is the entry's position, which setEnabled takes; entries are never removed here.
    index = entries_.size() - 1;
  }
  if (native_) {
    onGui([n = native_, t = std::move(text), a = std::move(action)] { backend::addEntry(*n, t, a); });
  }
  return index;
}

void TrayIcon::setEnabled(std::size_t index, bool enabled) {
  {
    std::lock_guard lock(m_);
    // An index past the end is ignored.
    if (index >= entries_.size()) return;
    entries_[index].enabled = enabled;
  }
  if (native_) onGui([n = native_, index, enabled] { backend::setEnabled(*n, index, enabled); });
}

std::error_code TrayIcon::setVisible(bool visible) {
  {
    std::lock_guard lock(m_);
    // After dispose the icon stays hidden, whatever is asked.
    visible_ = visible && !disposed_;
    visible = visible_;
  }
  if (native_) onGui([n = native_, visible] { backend::setVisible(*n, visible); });
  return {};
}

std::error_code TrayIcon::showBalloon(std::string_view title, std::string_view text, std::function<void()> shown) {
  {
    std::lock_guard lock(m_);
    // Kept as the title and text joined by a newline, for balloons() to report.
    balloons_.push_back(std::string(title) + "\n" + std::string(text));
  }
  if (native_) {
    onGui([n = native_, t = std::string(title), x = std::string(text), s = std::move(shown)]() mutable {
      backend::showBalloon(*n, t, x, std::move(s));
    });
  } else if (shown) {
    // Without a native tray, shown is posted at once, as if the balloon had appeared.
    Application::instance().post(std::move(shown));
  }
  return {};
}

void TrayIcon::dispose() {
  {
    std::lock_guard lock(m_);
    disposed_ = true;
    visible_ = false;
  }
  if (native_) onGui([n = native_] { backend::dispose(*n); });
}

std::vector<std::string> TrayIcon::actionTexts() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.text);
  return out;
}

bool TrayIcon::isEnabled(std::string_view text) const {
  std::lock_guard lock(m_);
  for (const auto& e : entries_) {
    if (e.text == text) return e.enabled;
  }
  return false;
}

bool TrayIcon::trigger(std::string_view text) {
  std::function<void()> action;
  {
    std::lock_guard lock(m_);
    if (disposed_) return false;
    for (const auto& e : entries_) {
      // There is no break: among several enabled entries with the same text, the last one runs,
      // while isEnabled below reports the first.
      if (e.text == text && e.enabled) action = e.action;
    }
  }
  if (!action) return false;
  // The action is posted rather than called, so it runs on the GUI thread and outside the tray's
  // lock.
  Application::instance().post(std::move(action));
  return true;
}

void TrayIcon::clickLeft() {
  if (onLeftClick) Application::instance().post(onLeftClick);
}

std::string TrayIcon::toolTip() const {
  std::lock_guard lock(m_);
  return toolTip_;
}

std::vector<std::string> TrayIcon::balloons() const {
  std::lock_guard lock(m_);
  return balloons_;
}

bool TrayIcon::isVisible() const {
  std::lock_guard lock(m_);
  return visible_;
}

void messageBox(std::string_view title, std::string_view text) {
  std::string line = std::string(title) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The line always goes to stderr; the native box follows only where the backend allows it from
  // this thread.
  if (backend::messageBoxFromAnyThread() || (desktop() && Application::instance().onGuiThread()))
    backend::messageBox(std::string(title), std::string(text));
}

namespace {

std::mutex g_launcherMutex;
Launcher g_launcher;

}  // namespace

int launch(const std::vector<std::string>& argv, bool wait) {
  Launcher l;
  {
    std::lock_guard lock(g_launcherMutex);
    // A copy is taken under the lock, so the launcher runs unlocked and setLauncher may replace it
    // meanwhile.
    l = g_launcher;
  }
  // An empty launcher falls back to os::spawn.
  return l ? l(argv, wait) : os::spawn(argv, wait);
}

void setLauncher(Launcher launcher) {
  std::lock_guard lock(g_launcherMutex);
  g_launcher = std::move(launcher);
}

}  // namespace qor::gui
