/*
 * Counts attached scanners by matching the USB vendor and product identifiers in the system's
 * device instance identifiers. It opens candidate device indexes into ChannelTable, keeping only
 * devices whose notepad marker page matches, and compacts them to the front. A monitor thread
 * polls the count every 500 ms and calls ReopenDevices when it differs from AttachedCount.
 * StartMonitor and StopMonitor share MonitorRunning, g_wakeMutex and g_wake with that thread. The
 * monitor checks MonitorRunning under ReopenLock and Lifecycle before reopening, so it cannot
 * reopen after a stop has been requested.
 */
#include "velatrix/Discovery.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "velatrix/Packet.h"
#include "velatrix/State.h"

namespace qor::velatrix {
namespace {

// Identifiers longer than 260 characters are cut before matching.
constexpr std::size_t kMaxInstanceId = 260;
constexpr auto kPollPeriod = std::chrono::milliseconds(500);

std::mutex g_wakeMutex;
std::condition_variable g_wake;
std::thread* g_monitor = nullptr;  // owned by LIVESCAN_Init / LIVESCAN_Close (serialised)
std::atomic<int> g_runningMonitors{0};

// The four characters after the first occurrence of key; empty when there are not four.
std::string_view fourAfter(std::string_view s, std::string_view key) {
  const auto pos = s.find(key);
  // The subtraction cannot underflow because find succeeded; "VID_12" at the end of an identifier
  // gives an empty view, and no vendor can match that.
  if (pos == std::string_view::npos || s.size() - pos - key.size() < 4) return {};
  return s.substr(pos + key.size(), 4);
}

void MonitorThread() {
  for (;;) {
    const int n = CountAttachedScanners();
    if (n != AttachedCount) {
      std::lock_guard reopen(ReopenLock);
      std::lock_guard life(Lifecycle);
      // LIVESCAN_Close or a new LIVESCAN_Init may have asked to stop while we waited.
      if (!MonitorRunning) break;
      ReopenDevices();
    }
    std::unique_lock l(g_wakeMutex);
    // The predicate is checked under g_wakeMutex, and StopMonitor clears the flag under the same
    // mutex, so a stop request is never missed. A timeout returns false, which starts the next
    // poll.
    if (g_wake.wait_for(l, kPollPeriod, [] { return !MonitorRunning; })) break;
  }
  // Pairs with the increment in StartMonitor, so RunningMonitors drops only when the thread is
  // about to end.
  --g_runningMonitors;
}

}  // namespace

bool IsScannerInstanceId(std::string_view instanceId) {
  std::string id(instanceId.substr(0, kMaxInstanceId));
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (id.rfind("USB", 0) != 0) return false;
  const auto vid = fourAfter(id, "VID_");
  const auto pid = fourAfter(id, "PID_");
  return std::any_of(std::begin(kScannerIds), std::end(kScannerIds),
                     [&](const scsi::UsbId& s) { return vid == s.vendor && pid == s.product; });
}

int CountAttachedScanners() {
  const auto ids = transport().deviceInstanceIds();
  if (!ids) return -1;
  return static_cast<int>(
      std::count_if(ids->begin(), ids->end(), [](const std::string& id) { return IsScannerInstanceId(id); }));
}

// Failed opens are skipped, and devices without the marker are closed, which leaves their slots
// empty before compaction.
int OpenScanners(int tries, Indicate indicate) {
  tries = std::min(tries, kChannels);
  for (int i = 0; i < tries; ++i) {
    if (OpenDevice(ChannelTable[i], i) != 0) continue;
    std::array<std::uint8_t, kNotepadPage> page{};
    ReadNotepad(ChannelTable[i].get(), kModuleAddress, kMarkerPage, page.data());
    if (std::memcmp(page.data(), kDeviceMarker, kDeviceMarkerBytes) == 0) {
      if (indicate == Indicate::Yes) SetIndicator(ChannelTable[i].get(), kModuleAddress, kIndicatorChannelOpened);
    } else {
      CloseDevice(ChannelTable[i]);
    }
  }
  // Kept records move, in order, to slots 0 .. k-1.
  int k = 0;
  for (int i = 0; i < kChannels; ++i) {
    if (ChannelTable[i]) {
      if (i != k) ChannelTable[k] = std::move(ChannelTable[i]);
      ++k;
    }
  }
  return k;
}

void CloseAllChannels() {
  for (auto& slot : ChannelTable) CloseDevice(slot);
}

// Tries two spare indexes beyond the count. A count of -1 stays -1 in AttachedCount and tries one
// index.
int ReopenDevices() {
  CloseAllChannels();
  const int n = CountAttachedScanners();
  OpenScanners(n + kReopenSpareIndexes, Indicate::No);
  AttachedCount = n;
  return 0;
}

bool StartMonitor() {
  MonitorRunning = true;
  // Because it is raised before the thread exists, a thread that ends quickly cannot take the
  // count below zero.
  ++g_runningMonitors;  // counted from here so that the count never misses a thread
  try {
    g_monitor = new std::thread(MonitorThread);
  } catch (...) {
    --g_runningMonitors;
    MonitorRunning = false;
    return false;
  }
  return true;
}

// Clearing the flag under ReopenLock waits for a reopen in progress to finish. The join happens
// after the locks are released because the monitor needs ReopenLock to reach its check.
void StopMonitor() {
  {
    std::lock_guard reopen(ReopenLock);
    std::lock_guard l(g_wakeMutex);
    MonitorRunning = false;
  }
  g_wake.notify_all();
  if (g_monitor) {
    g_monitor->join();
    delete g_monitor;
    g_monitor = nullptr;
  }
}

int RunningMonitors() { return g_runningMonitors; }

}  // namespace qor::velatrix
