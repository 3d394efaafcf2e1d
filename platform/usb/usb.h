// Device arrival and removal reports from the operating system, delivered on the thread that runs
// the watcher's loop. Windows: a message-only window registered for device-interface
// notifications of every class. Linux: a udev monitor (every subsystem, "add" and "remove").
// post() feeds a report into the same loop, so callers and tests can fire one by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qor::usb {

// The method numbers handed to the handler.
inline constexpr int kArrival = 0;
inline constexpr int kRemoval = 1;

// method: kArrival or kRemoval; lParam: the system's pointer-sized message parameter (0 on Linux
// and for posted reports).
using Handler = std::function<void(int method, std::intptr_t lParam)>;

// One watcher may run at a time in a process.
class Watcher {
 public:
  Watcher();
  ~Watcher();  // stops the loop and waits for run() to return
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Sets up the notifications and runs the loop on the calling thread until stop(). Returns false
  // with a one-line reason (the failing step, ": " and the system's text) when the set-up fails;
  // true after stop().
  bool run(Handler handler, std::string* error);

  // Ends run() (any thread; also before run() starts, which then returns at once).
  void stop();

  // Waits until run() has set up its notifications; false on time-out, set-up failure or stop.
  bool waitReady(std::chrono::milliseconds timeout);

  // Delivers a report (kArrival or kRemoval) through the loop as the system would (any thread);
  // false for another method or when the loop is not running.
  bool post(int method);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::usb
