/*
 * Linux backend of the watcher: run() polls a udev monitor's descriptor together with an eventfd
 * made in the constructor, and stop() and post() write to that eventfd to wake the loop. Posted
 * methods wait in a deque guarded by qm and are drained on each wake, while RunState orders begin,
 * ready and end against stop and waitReady. The destructor stops, waits for run() to finish, and
 * only then closes the eventfd.
 */
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

#include "platform/usb/usb.h"
#include "platform/usb/usb_common.h"

namespace qor::usb {

struct Watcher::Impl {
  detail::RunState state;
  int wakeFd = -1;
  std::mutex qm;
  std::deque<int> posted;

  // Adds 1 to the eventfd counter, which makes it readable for poll; without a valid eventfd there
  // is nothing to wake.
  void wake() {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wakeFd, &one, sizeof one);
  }
};

Watcher::Watcher() : impl_(std::make_unique<Impl>()) { impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Watcher::~Watcher() {
  stop();
  // Waits for run() to return before closing the descriptor it polls.
  impl_->state.waitFinished();
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

namespace {

std::string failure(const char* step, int err) { return std::string(step) + " failed: " + std::strerror(err); }

struct UdevGuard {
  udev* u = nullptr;
  udev_monitor* mon = nullptr;
  ~UdevGuard() {
    if (mon) udev_monitor_unref(mon);
    if (u) udev_unref(u);
  }
};

}  // namespace

bool Watcher::run(Handler handler, std::string* error) {
  Impl& d = *impl_;
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    d.state.end();
    return false;
  };
  // A stop came first: end() still runs so that waitReady and waitFinished return, and run reports
  // success.
  if (!d.state.begin()) {
    d.state.end();
    return true;
  }
  if (d.wakeFd < 0) return fail(failure("eventfd", errno));

  UdevGuard g;
  g.u = udev_new();
  if (!g.u) return fail(failure("udev_new", errno ? errno : ENOMEM));
  g.mon = udev_monitor_new_from_netlink(g.u, "udev");
  if (!g.mon) return fail(failure("udev_monitor_new_from_netlink", errno ? errno : EPROTONOSUPPORT));
  // udev_monitor_enable_receiving returns a negative errno, hence -r.
  if (const int r = udev_monitor_enable_receiving(g.mon); r < 0) {
    return fail(failure("udev_monitor_enable_receiving", -r));
  }
  const int monFd = udev_monitor_get_fd(g.mon);

  d.state.ready();
  while (!d.state.stopped()) {
    pollfd fds[2] = {{monFd, POLLIN, 0}, {d.wakeFd, POLLIN, 0}};
    // No timeout, so the loop sleeps until a udev event or a wake arrives.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failure("poll", errno));
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter, so several posts, or a stop, covered by one wake are all
      // handled by the drain below.
      [[maybe_unused]] auto r = ::read(d.wakeFd, &count, sizeof count);
      for (;;) {
        int method = -1;
        {
          std::lock_guard lock(d.qm);
          if (d.posted.empty()) break;
          method = d.posted.front();
          d.posted.pop_front();
        }
        // After stop, the remaining posted reports are dropped; the handler runs without qm held.
        if (d.state.stopped()) break;
        handler(method, 0);
      }
    }
    if (fds[0].revents & POLLIN) {
      udev_device* dev = udev_monitor_receive_device(g.mon);
      if (!dev) continue;
      const char* action = udev_device_get_action(dev);
      const std::string_view a = action ? action : "";
      udev_device_unref(dev);
      // Only "add" and "remove" are reported; other actions and a missing action are ignored.
      if (a == "add") {
        handler(kArrival, 0);
      } else if (a == "remove") {
        handler(kRemoval, 0);
      }
    }
  }
  d.state.end();
  return true;
}

void Watcher::stop() {
  impl_->state.stop();
  impl_->wake();
}

bool Watcher::waitReady(std::chrono::milliseconds timeout) { return impl_->state.waitReady(timeout); }

bool Watcher::post(int method) {
  // isReady is false before set-up, after stop and after the loop ends, so no report is queued
  // that the loop would never drain.
  if ((method != kArrival && method != kRemoval) || !impl_->state.isReady()) return false;
  {
    std::lock_guard lock(impl_->qm);
    impl_->posted.push_back(method);
  }
  impl_->wake();
  return true;
}

}  // namespace qor::usb
