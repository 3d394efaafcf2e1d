/*
 * Defines the writer-preferring lifecycle lock, built on one mutex and condition variable, and the
 * storage for the shared channel table, settings, flags and mutexes.
 */
#include "velatrix/State.h"

namespace qor::velatrix {

void LifecycleLock::lock_shared() {
  std::unique_lock l(mutex_);
  // New shared owners also wait while a writer is only queued, so a queued writer goes first.
  cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
}

void LifecycleLock::unlock_shared() {
  std::lock_guard l(mutex_);
  // Only the last reader leaving wakes waiters, since a writer needs readers_ at zero.
  if (--readers_ == 0) cv_.notify_all();
}

void LifecycleLock::lock() {
  std::unique_lock l(mutex_);
  ++writersWaiting_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}

void LifecycleLock::unlock() {
  std::lock_guard l(mutex_);
  writer_ = false;
  cv_.notify_all();
}

void ChannelSettings::reset() {
  brightness = 125;
  contrast = 95;
  x = 0;
  y = 0;
  width = 256;
  height = 360;
}

LifecycleLock Lifecycle;
std::array<DeviceRecordPtr, kChannels> ChannelTable;
std::array<ChannelSettings, kChannels> Settings;

std::atomic<int> AttachedCount{0};
std::atomic<bool> Initialised{false};
std::atomic<bool> CaptureBegun{false};
std::atomic<bool> MonitorRunning{false};

std::mutex RawLock;
std::mutex BmpLock;
std::mutex ImageLock;
std::mutex BrightLock;
std::mutex ContrastLock;
std::mutex ReopenLock;

}  // namespace qor::velatrix
