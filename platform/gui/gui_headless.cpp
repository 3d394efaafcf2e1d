/*
 * Implements the headless side: a message loop built from a mutex, a condition variable and a task
 * queue, log text on standard output, a tray icon that only records its state, message boxes on
 * standard error, program starts through posix_spawnp, and an flock instance lock. Tasks posted
 * with Application::post, including those from trigger and clickLeft, run in posting order on
 * whichever thread is inside run(). quitOnTerminationSignals turns SIGINT and SIGTERM into quit(0)
 * from a dedicated thread.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "platform/gui/gui.h"

extern char** environ;

namespace qor::gui {

struct Application::Impl {
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool quitting = false;
  bool running = false;
  int code = 0;
  // Atomic so that onGuiThread reads it without taking m.
  std::atomic<std::thread::id> gui{};
};

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application& Application::instance() {
  // Never destroyed: the signal thread may still use it while the process ends.
  static Application* app = new Application;
  return *app;
}

int Application::run() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.m);
    d.running = true;
    // Recorded before any task runs, so onGuiThread is true inside every task.
    d.gui = std::this_thread::get_id();
  }
  std::unique_lock lock(d.m);
  for (;;) {
    // Tasks still queued when quit comes all run; the loop leaves only once quitting is set and
    // the queue is empty.
    d.cv.wait(lock, [&] { return d.quitting || !d.tasks.empty(); });
    if (!d.tasks.empty()) {
      auto task = std::move(d.tasks.front());
      d.tasks.pop_front();
      // The lock is dropped while a task runs, so a task can post or quit without deadlock.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    break;  // quitting and nothing left to run
  }
  const int code = d.code;
  // A quit made while no loop runs stays set and ends the next run as soon as its queue is empty.
  d.quitting = false;
  d.running = false;
  d.gui = std::thread::id{};
  return code;
}

void Application::quit(int code) {
  {
    std::lock_guard lock(impl_->m);
    impl_->quitting = true;
    // A later quit before the loop leaves replaces the code: the last one wins.
    impl_->code = code;
  }
  impl_->cv.notify_all();
}

void Application::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->m);
    impl_->tasks.push_back(std::move(task));
  }
  impl_->cv.notify_all();
}

bool Application::running() const {
  std::lock_guard lock(impl_->m);
  return impl_->running;
}

bool Application::onGuiThread() const { return impl_->gui.load() == std::this_thread::get_id(); }

void quitOnTerminationSignals() {
  // Static so that the detached thread can use it without a capture.
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started afterwards inherit this mask, so the signals stay pending for sigwait instead
  // of ending the process; threads started earlier are not covered.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    for (;;) {
      int sig = 0;
      // Every signal quits with code 0, and the thread keeps waiting, so a repeated signal quits a
      // later run as well.
      if (sigwait(&set, &sig) == 0) Application::instance().quit(0);
    }
  }).detach();
}

LogWindow::LogWindow(std::string title) : title_(std::move(title)) {}

void LogWindow::appendText(std::string_view text) {
  std::string out(text);
  // The same CR LF handling as the desktop log window: "a\r\n" and "a\n\r\n" both end one line.
  if (out.ends_with("\r\n")) {
    out.resize(out.size() - 2);
    if (!out.ends_with("\n")) out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed on every call, so lines appear at once even when standard output is a pipe.
  std::fflush(stdout);
}

void LogWindow::setVisible(bool visible) {
  std::lock_guard lock(m_);
  visible_ = visible;
}

bool LogWindow::isVisible() const {
  std::lock_guard lock(m_);
  return visible_;
}

std::error_code TrayIcon::setIcon(const fs::Path& iconFile) {
  std::ifstream in(iconFile, std::ios::binary);
  // Only checks that the file opens and is not empty; an empty file counts as missing, and nothing
  // is read as an image.
  if (!in || in.peek() == std::ifstream::traits_type::eof()) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {};
}

std::error_code TrayIcon::setToolTip(std::string_view text) {
  std::lock_guard lock(m_);
  toolTip_ = text;
  return {};
}

std::size_t TrayIcon::addAction(std::string text, std::function<void()> action) {
  std::lock_guard lock(m_);
  entries_.push_back(Entry{std::move(text), std::move(action), true});
  return entries_.size() - 1;
}

void TrayIcon::setEnabled(std::size_t index, bool enabled) {
  std::lock_guard lock(m_);
  if (index < entries_.size()) entries_[index].enabled = enabled;
}

std::error_code TrayIcon::setVisible(bool visible) {
  std::lock_guard lock(m_);
  // Once disposed, the icon stays hidden whatever is asked.
  visible_ = visible && !disposed_;
  return {};
}

std::error_code TrayIcon::showBalloon(std::string_view title, std::string_view text) {
  {
    std::lock_guard lock(m_);
    balloons_.push_back(std::string(title) + "\n" + std::string(text));
  }
  return {};
}

void TrayIcon::dispose() {
  std::lock_guard lock(m_);
  disposed_ = true;
  visible_ = false;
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
      // The last enabled entry with that text is the one run.
      if (e.text == text && e.enabled) action = e.action;
    }
  }
  if (!action) return false;
  // Copied out and posted after the lock is released, so it runs on the GUI thread and may call
  // back into this icon.
  Application::instance().post(std::move(action));
  return true;
}

void TrayIcon::clickLeft() {
  // Posts a copy of the handler, so changing onLeftClick later does not change a click already
  // posted.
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
}

namespace {

std::mutex g_launcherMutex;
Launcher g_launcher;

int spawn(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks args[0] up on PATH and starts it directly, with no shell, passing this
  // process's environment.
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
  // A child ended by a signal yields -1, the same as a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int g_lockFd = -1;
std::mutex g_lockMutex;

}  // namespace

int launch(const std::vector<std::string>& argv, bool wait) {
  Launcher l;
  {
    std::lock_guard lock(g_launcherMutex);
    // Copied out so it runs without the mutex held; setLauncher during a launch affects only later
    // calls.
    l = g_launcher;
  }
  return l ? l(argv, wait) : spawn(argv, wait);
}

void setLauncher(Launcher launcher) {
  std::lock_guard lock(g_launcherMutex);
  g_launcher = std::move(launcher);
}

std::string desktopOpener() { return "xdg-open"; }

InstanceLock acquireInstanceLock(const fs::Path& lockFile) {
  std::lock_guard lock(g_lockMutex);
  // A second acquire in the same process keeps the held descriptor and reports Acquired again.
  if (g_lockFd >= 0) return InstanceLock::Acquired;
  // O_CLOEXEC keeps the descriptor, and so the lock, out of programs started through launch.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return InstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close, which may change it; EWOULDBLOCK means another open file holds
    // the lock.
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

}  // namespace qor::gui
