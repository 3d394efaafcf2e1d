// The USB arrival watcher and reader discovery: arrivals reach the subscribers of a small
// publisher on the watcher's own thread; the reader observer runs a discovery there when no
// reader is known. Discovery also runs at start-up and from the tray's start action.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/usb/usb.h"

namespace qor {

class UsbDeviceNotifier {
 public:
  virtual ~UsbDeviceNotifier() = default;
  // lParam: the system's message parameter; no subscriber reads it.
  virtual void Add(std::intptr_t lParam) = 0;
  virtual void Remove(std::intptr_t lParam) = 0;
};

struct publisher {
  std::mutex mu;
  std::vector<UsbDeviceNotifier*> subscribers;  // in order of subscription

  // Under the mutex: method 0 calls Add, 1 calls Remove on every subscriber; other values nothing.
  // A subscriber must not subscribe from inside Add or Remove.
  void notify(int method, std::intptr_t lParam);
};

extern publisher pub;

// Appends to pub under its mutex. The subscriber must outlive the watcher.
void AddSubscriber(UsbDeviceNotifier* subscriber);

// Runs a discovery on an arrival while no reader is known.
struct usbobserver : UsbDeviceNotifier {
  void Add(std::intptr_t lParam) override;
  void Remove(std::intptr_t lParam) override;
};

extern usbobserver uo;

// True while a discovery searches; clearing it ends the discovery after its current try.
extern std::atomic<bool> findingReader;

// Looks for the reader (up to three tries, 500 ms apart) and sets m_iPort, and m_CurrBaud for a
// serial reader. One discovery runs at a time: a call while another searches returns at once;
// a call while a stopped one finishes its try waits for it and then searches afresh.
void findReader();

// Ends a running discovery, waits for it, and refuses new ones (before the libraries go away).
void endDiscovery();

// Runs the watcher's loop on the calling thread, handing every report to pub, until the watcher
// is stopped; a failed set-up is logged and ends it.
void usbWatchLoop(usb::Watcher& watcher);
// Starts usbWatchLoop on a thread of its own (once); it lives to the end of the process.
void startUsbWatch();
// Ends the watcher and waits for its thread.
void stopUsbWatch();
// Feeds an arrival (0) or removal (1) through the running watcher, as the system would; waits
// up to `ready` for the watcher to be set up. False when there is no running watcher.
bool postUsbEvent(int method, std::chrono::milliseconds ready = std::chrono::seconds(5));

// The discovery's balloons (information kind), handed to whoever subscribed: the program
// subscribes the tray's (trayBalloon) at start-up.
void showTrayBalloon(std::string_view title, std::string_view text);
// Subscribes sink to the balloons in place of the one before (empty: they are dropped).
using BalloonSink = std::function<void(std::string_view title, std::string_view text)>;
void setBalloonSink(BalloonSink sink);

}  // namespace qor
