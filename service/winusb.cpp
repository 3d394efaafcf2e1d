/*
 * Handles USB arrivals and reader discovery. A watcher thread hands each system report to pub,
 * whose subscribers get Add or Remove, and the observer uo runs findReader on an arrival while no
 * port is known. findReader keeps one discovery at a time through a shared slot, and endDiscovery
 * closes that slot for good. Balloons go through a replaceable sink guarded by its own mutex.
 */
#include "service/winusb.h"

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "platform/usb/usb.h"
#include "service/Log.h"
#include "service/config/settings.h"
#include "service/ReaderDll.h"

namespace qor {

using namespace std::chrono_literals;

publisher pub;
usbobserver uo;
std::atomic<bool> findingReader{false};

void publisher::notify(int method, std::intptr_t lParam) {
  std::lock_guard lock(mu);
  for (UsbDeviceNotifier* s : subscribers) {
    if (method == 0) {
      s->Add(lParam);
    } else if (method == 1) {
      s->Remove(lParam);
    }
  }
}

void AddSubscriber(UsbDeviceNotifier* subscriber) {
  std::lock_guard lock(pub.mu);
  pub.subscribers.push_back(subscriber);
}

// ---- Balloons ----------------------------------------------------------------------------------

namespace {
std::mutex g_balloonMutex;
BalloonSink g_balloonSink;
}  // namespace

void setBalloonSink(BalloonSink sink) {
  std::lock_guard lock(g_balloonMutex);
  g_balloonSink = std::move(sink);
}

// The sink is copied under the lock and called outside it, so a slow sink does not block
// setBalloonSink.
void showTrayBalloon(std::string_view title, std::string_view text) {
  BalloonSink sink;
  {
    std::lock_guard lock(g_balloonMutex);
    sink = g_balloonSink;
  }
  if (sink) sink(title, text);
}

// ---- Discovery ---------------------------------------------------------------------------------

namespace {

// The one discovery that may run; see findReader. Never destroyed: a detached discovery may
// still be finishing while the process exits.
struct Slot {
  std::mutex m;
  std::condition_variable free;
  bool busy = false;
  bool closed = false;
};
// Created on first use by a thread-safe static initialisation and never freed.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

constexpr auto kPause = 500ms;
constexpr int kTries = 3;

}  // namespace

void findReader() {
  Slot& sl = slot();
  {
    std::unique_lock lock(sl.m);
    // After any wake-up, closed and busy are checked again, because notify_all wakes every waiter.
    for (;;) {
      if (sl.closed) return;
      if (!sl.busy) break;
      // A discovery that is searching serves this request too.
      if (findingReader) return;
      // One that was told to stop completes its try first; then search afresh.
      sl.free.wait(lock);
    }
    sl.busy = true;
    findingReader = true;
  }

  // A 500 ms pause comes before the first try and after each try, so three failed tries take about
  // two seconds plus the time spent in FindReader.
  std::this_thread::sleep_for(kPause);
  m_iPort = 0;
  for (int i = 0; i < kTries && findingReader; ++i) {
    const int port = FindReader();
    m_iPort = port;
    // Only ports 1 to 1000 get a baud lookup; any other result leaves m_CurrBaud as it was.
    if (port >= 1 && port <= 1000) m_CurrBaud = Qor_GetCOMBaud(port).baud;
    std::this_thread::sleep_for(kPause);
    if (m_iPort > 0) break;
  }
  // Cleared before busy is released, so a waiter that wakes afterwards finds busy false and runs
  // its own search.
  findingReader = false;
  if (m_iPort < 1) showTrayBalloon("提示", "读卡器连接失败");

  std::lock_guard lock(sl.m);
  sl.busy = false;
  sl.free.notify_all();
}

void endDiscovery() {
  Slot& sl = slot();
  std::unique_lock lock(sl.m);
  sl.closed = true;
  findingReader = false;
  // With findingReader now false, a running loop stops after its current try, and this waits for
  // that.
  sl.free.wait(lock, [&] { return !sl.busy; });
}

void usbobserver::Add(std::intptr_t) {
  // Runs findReader on the watcher thread, which handles no further reports until it returns.
  if (findingReader || m_iPort > 0) return;
  findReader();
  if (m_iPort > 0) showTrayBalloon("提示", "连接读卡器成功");
}

void usbobserver::Remove(std::intptr_t) {}

// ---- The watcher -------------------------------------------------------------------------------

namespace {

struct WatchTask {
  usb::Watcher watcher;
  std::thread thread;
};

std::mutex g_watchMutex;
// Lives until stopUsbWatch, else to the end of the process.
WatchTask* g_watch = nullptr;

}  // namespace

void usbWatchLoop(usb::Watcher& watcher) {
  std::string error;
  if (!watcher.run([](int method, std::intptr_t lParam) { pub.notify(method, lParam); }, &error)) {
    log::line(error);
  }
}

void startUsbWatch() {
  std::lock_guard lock(g_watchMutex);
  if (g_watch) return;
  g_watch = new WatchTask;
  // The thread captures the task pointer rather than reading g_watch, so stopUsbWatch can clear
  // g_watch while the loop keeps its own watcher.
  g_watch->thread = std::thread([task = g_watch] { usbWatchLoop(task->watcher); });
}

void stopUsbWatch() {
  WatchTask* task = nullptr;
  {
    std::lock_guard lock(g_watchMutex);
    // Taking the pointer out under the lock makes a second stop find null and return; the join
    // runs outside the lock.
    std::swap(task, g_watch);
  }
  if (!task) return;
  task->watcher.stop();
  task->thread.join();
  delete task;
}

bool postUsbEvent(int method, std::chrono::milliseconds ready) {
  std::lock_guard lock(g_watchMutex);
  // g_watchMutex stays held while waiting up to ready, so stopUsbWatch cannot delete the watcher
  // in between.
  if (!g_watch || !g_watch->watcher.waitReady(ready)) return false;
  return g_watch->watcher.post(method);
}

}  // namespace qor
