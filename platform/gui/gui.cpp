#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "platform/gui/gui.h"
#include "platform/gui/gui_gtk.h"

#if defined(_WIN32)
// The Windows forms of starting a program, the termination signals and the instance lock are in
// gui_win32.cpp.
namespace qor::gui::win32 {
int spawn(const std::vector<std::string>& argv, bool wait);
}  // namespace qor::gui::win32
#else
extern char** environ;
#endif

namespace qor::gui {

namespace {

std::atomic<bool> g_desktop{false};
std::atomic<std::uint32_t> g_winStyle{kOverlappedWindow};
std::atomic<bool> g_enableClose{true};

// Runs on the GUI thread: at once when called there, else posted.
void onGui(std::function<void()> task) {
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
  std::atomic<std::thread::id> gui{};
};

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application& Application::instance() {
  // Never destroyed: the signal thread may still use it while the process ends.
  static Application* app = new Application;
  return *app;
}

bool startDesktop() {
#if !defined(_WIN32)
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return false;
#endif
  if (g_desktop) return true;
  if (!gtk::available() || !gtk::init()) return false;
  Application::Impl& d = *Application::instance().impl_;
  std::deque<std::function<void()>> early;
  {
    std::lock_guard lock(d.m);
    d.gui = std::this_thread::get_id();
    g_desktop = true;
    early.swap(d.tasks);
  }
  // Tasks posted before the backend was chosen run in the main loop, in their order.
  for (auto& t : early) gtk::post(std::move(t));
  return true;
}

int Application::run() {
  Impl& d = *impl_;
  if (desktop()) {
    {
      std::lock_guard lock(d.m);
      d.running = true;
    }
    gtk::run();
    std::lock_guard lock(d.m);
    const int code = d.code;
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
    d.cv.wait(lock, [&] { return d.quitting || !d.tasks.empty(); });
    if (!d.tasks.empty()) {
      auto task = std::move(d.tasks.front());
      d.tasks.pop_front();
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
    gtk::post([d = impl_.get()] {
      bool quitting;
      {
        std::lock_guard lock(d->m);
        quitting = d->quitting;
      }
      if (quitting) gtk::quit();
    });
  }
}

void Application::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->m);
    if (g_desktop) {
      gtk::post(std::move(task));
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

#if !defined(_WIN32)
namespace {

// A handler that only writes a byte to a pipe, rather than signals blocked for sigwait: blocked
// signals would be inherited by every program started from here, and any thread that existed
// before the mask was set could take the signal and end the process at once.
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void quitOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread([] {
      for (;;) {
        char byte = 0;
        const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        if (n == 1) {
          Application::instance().quit(0);
        } else if (n < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}
#endif

LogWindow::LogWindow(std::string title, int width, int height, int minWidth, int minHeight)
    : title_(std::move(title)), style_(winStyle()) {
  if (desktop()) native_ = gtk::makeWindow(*this, width, height, minWidth, minHeight);
}

LogWindow::~LogWindow() {
  if (native_) gtk::destroy(*native_);
}

void LogWindow::appendText(std::string_view text) {
  if (native_) {
    if (Application::instance().onGuiThread()) {
      gtk::append(*native_, text);
    } else {
      Application::instance().post([n = native_, t = std::string(text)] { gtk::append(*n, t); });
    }
    return;
  }
  std::string out(text);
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
    if (closed_) return;
    visible_ = visible;
  }
  if (native_) onGui([n = native_, visible] { gtk::show(*n, visible); });
}

bool LogWindow::isVisible() const {
  std::lock_guard lock(m_);
  return visible_;
}

void LogWindow::requestClose() {
  if (!enableClose()) {
    setVisible(false);
    return;
  }
  {
    std::lock_guard lock(m_);
    closed_ = true;
    visible_ = false;
  }
  if (native_) onGui([n = native_] { gtk::destroy(*n); });
}

bool LogWindow::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::string LogWindow::text() const { return native_ ? gtk::text(*native_) : std::string(); }

std::error_code TrayIcon::setIcon(const fs::Path& iconFile) {
  if (desktop()) {
    if (!native_) native_ = gtk::makeTray(*this);
    return gtk::setIcon(*native_, iconFile.string());
  }
  std::ifstream in(iconFile, std::ios::binary);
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
  if (native_) onGui([n = native_, t = std::string(text)] { gtk::setToolTip(*n, t); });
  return {};
}

std::size_t TrayIcon::addAction(std::string text, std::function<void()> action) {
  std::size_t index;
  {
    std::lock_guard lock(m_);
    entries_.push_back(Entry{text, action, true});
    index = entries_.size() - 1;
  }
  if (native_) {
    onGui([n = native_, t = std::move(text), a = std::move(action)] { gtk::addEntry(*n, t, a); });
  }
  return index;
}

void TrayIcon::setEnabled(std::size_t index, bool enabled) {
  {
    std::lock_guard lock(m_);
    if (index >= entries_.size()) return;
    entries_[index].enabled = enabled;
  }
  if (native_) onGui([n = native_, index, enabled] { gtk::setEnabled(*n, index, enabled); });
}

std::error_code TrayIcon::setVisible(bool visible) {
  {
    std::lock_guard lock(m_);
    visible_ = visible && !disposed_;
    visible = visible_;
  }
  if (native_) onGui([n = native_, visible] { gtk::setVisible(*n, visible); });
  return {};
}

std::error_code TrayIcon::showBalloon(std::string_view title, std::string_view text) {
  {
    std::lock_guard lock(m_);
    balloons_.push_back(std::string(title) + "\n" + std::string(text));
  }
  if (native_) gtk::showBalloon(*native_, std::string(title), std::string(text));
  return {};
}

void TrayIcon::dispose() {
  {
    std::lock_guard lock(m_);
    disposed_ = true;
    visible_ = false;
  }
  if (native_) onGui([n = native_] { gtk::dispose(*n); });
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
      if (e.text == text && e.enabled) action = e.action;
    }
  }
  if (!action) return false;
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
#if defined(_WIN32)
  gtk::messageBox(std::string(title), std::string(text));  // a message box may come from any thread
#else
  if (desktop() && Application::instance().onGuiThread()) gtk::messageBox(std::string(title), std::string(text));
#endif
}

namespace {

std::mutex g_launcherMutex;
Launcher g_launcher;

#if defined(_WIN32)
using win32::spawn;
#else
int spawn(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  if (!wait) {
    // Reap it in the background so it leaves no zombie.
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int g_lockFd = -1;
std::mutex g_lockMutex;
#endif

}  // namespace

int launch(const std::vector<std::string>& argv, bool wait) {
  Launcher l;
  {
    std::lock_guard lock(g_launcherMutex);
    l = g_launcher;
  }
  return l ? l(argv, wait) : spawn(argv, wait);
}

void setLauncher(Launcher launcher) {
  std::lock_guard lock(g_launcherMutex);
  g_launcher = std::move(launcher);
}

#if !defined(_WIN32)
std::string desktopOpener() { return "xdg-open"; }

InstanceLock acquireInstanceLock(const fs::Path& lockFile) {
  std::lock_guard lock(g_lockMutex);
  if (g_lockFd >= 0) return InstanceLock::Acquired;
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return InstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? InstanceLock::HeldElsewhere : InstanceLock::Unavailable;
  }
  g_lockFd = fd;
  return InstanceLock::Acquired;
}

void releaseInstanceLock() {
  std::lock_guard lock(g_lockMutex);
  if (g_lockFd >= 0) {
    ::close(g_lockFd);
    g_lockFd = -1;
  }
}

#endif

}  // namespace qor::gui
