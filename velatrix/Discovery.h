// How many scanners are plugged in, opening them into the channel table, and the monitor thread
// that reopens the channels when the count changes.
#pragma once

#include <string_view>

namespace qor::velatrix {

// True for a USB device instance identifier with one of the scanners' vendor and product
// identifiers (letters in any case).
bool IsScannerInstanceId(std::string_view instanceId);

// The number of present scanners in the system's device list; -1 when it cannot be had.
int CountAttachedScanners();

// Whether a scanner that becomes a channel, or stops being one, is sent its indicator settings
// (Packet.h).
enum class Indicate : bool { No, Yes };

// Device indexes tried beyond the counted scanners: by LIVESCAN_Init and by the monitor's re-open.
inline constexpr int kInitSpareIndexes = 5;
inline constexpr int kReopenSpareIndexes = 2;

// Opens device indexes 0 .. tries-1 (at most 10) into the table, keeps those whose notepad page
// 1 carries the marker and compacts them into slots 0 .. k-1. The table must be empty. Answers k.
int OpenScanners(int tries, Indicate indicate);

// Closes every record in the table and empties every slot.
void CloseAllChannels();

// Closes and reopens every channel and sets AttachedCount. Runs under the exclusive lifecycle lock.
int ReopenDevices();

// Starts the monitor thread; false when it cannot be started. None may be running.
bool StartMonitor();

// Asks the monitor to stop and waits until it has ended. Must not be called under the
// lifecycle lock.
void StopMonitor();

// Monitor threads running now (0 or 1).
int RunningMonitors();

}  // namespace qor::velatrix
