// The library's process-wide state: the channel table, its settings and flags, and the locks.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "velatrix/DeviceMarker.h"
#include "velatrix/Transport.h"

namespace qor::velatrix {

inline constexpr int kChannels = 10;

// A shared lock that lets a waiting exclusive owner in before new shared owners, so that a
// stream of captures cannot keep initialisation out. Not reentrant.
class LifecycleLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

struct ChannelSettings {
  std::atomic<int> brightness{125};
  std::atomic<int> contrast{95};
  std::atomic<int> x{0};
  std::atomic<int> y{0};
  std::atomic<int> width{256};
  std::atomic<int> height{360};
  void reset();
};

// Exports that use the channel table hold Lifecycle shared; LIVESCAN_Init, LIVESCAN_Close and
// the monitor's re-open hold it exclusively. The table changes only under the exclusive lock.
extern LifecycleLock Lifecycle;
extern std::array<DeviceRecordPtr, kChannels> ChannelTable;
extern std::array<ChannelSettings, kChannels> Settings;

extern std::atomic<int> AttachedCount;
extern std::atomic<bool> Initialised;
extern std::atomic<bool> CaptureBegun;
extern std::atomic<bool> MonitorRunning;

// The locks live as long as the library, so none is ever destroyed under a waiter. A capture
// takes RawLock or BmpLock, then ImageLock.
extern std::mutex RawLock;
extern std::mutex BmpLock;
extern std::mutex ImageLock;
extern std::mutex BrightLock;
extern std::mutex ContrastLock;
// Serialises the monitor's re-open with LIVESCAN_Close's stop request.
extern std::mutex ReopenLock;

}  // namespace qor::velatrix
