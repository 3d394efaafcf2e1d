// A simulated bus of USB fingerprint scanners behind the SCSI transport interface.
// Each scanner answers the probe with "U3", takes framed module packets (header and checksum
// checked), answers the notepad read with its page and, after a capture command, serves its
// image in two halves. Faults can be switched on per scanner at any time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/scsi/scsi.h"

namespace qor::sim {

inline constexpr std::size_t kImageBytes = 256 * 360;

struct ScannerFaults {
  bool wrongProbe = false;      // answers the probe with "U4"
  int failHalf = 0;             // 1 or 2: that image half fails
  int shortHalf = 0;            // 1 or 2: that image half moves 100 bytes too few
  bool hang = false;            // every request blocks until its time-out and fails
  bool checkCondition = false;  // every request ends with status CHECK CONDITION
};

// The ten characters that a genuine scanner's notepad page 1 starts with. Written here on its
// own, not taken from the driver, so that a driver comparing against anything else fails.
inline constexpr char kScannerMarker[11] = "VLTRXSCN01";

// A notepad page 1 that carries the device marker, as every genuine scanner's does.
inline std::array<std::uint8_t, 32> markedPage() {
  std::array<std::uint8_t, 32> p{};
  for (std::size_t i = 0; i < 10; ++i) p[i] = static_cast<std::uint8_t>(kScannerMarker[i]);
  return p;
}

struct ScannerSpec {
  std::string vendor = "28ED";
  std::string product = "4000";
  char drive = 0;             // a drive letter ('E') to appear as a removable drive, or 0
  bool diskInterface = true;  // appears as a disk device
  std::array<std::uint8_t, 32> page0{'S', 'I', 'M', '0', '0', '0', '1'};
  std::array<std::uint8_t, 32> page1 = markedPage();
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(kImageBytes, 255);  // blank
  ScannerFaults faults;
};

// What a scanner has seen, for tests.
struct ScannerLog {
  std::vector<std::vector<std::uint8_t>> packets;       // every framed packet written
  std::vector<std::array<std::uint8_t, 3>> indicators;  // indicator parameters received
  std::vector<std::uint32_t> readLengths;               // lengths asked for by 0x85
  std::vector<std::uint32_t> timeouts;                  // time-out of every request, seconds
  int badPackets = 0;                                   // rejected: header, length or checksum
  int captures = 0;
  int interruptedImages = 0;  // a command came before the image was read
};

class ScannerBus final : public scsi::Transport {
 public:
  ScannerBus();
  ~ScannerBus() override;

  // Plugs a scanner in; answers its id.
  int plug(const ScannerSpec& spec);
  // Unplugs it: it leaves the lists, and every request on a handle still open fails.
  void unplug(int id);
  // Unplugs one scanner and plugs another in its place in one step, so no poll sees the gap;
  // answers the new id.
  int replace(int id, const ScannerSpec& spec);
  void setFaults(int id, const ScannerFaults& faults);
  void setImage(int id, const std::vector<std::uint8_t>& image);
  void setPage(int id, int page, const std::array<std::uint8_t, 32>& bytes);
  // While held, a read of image data waits until the hold is released; every other request is
  // served meanwhile. heldReads tells how many reads wait now.
  void holdImage(int id, bool hold);
  int heldReads(int id) const;
  ScannerLog log(int id) const;

  // Another, unrelated device in the system's device list.
  void addListEntry(const std::string& instanceId);
  // The device list cannot be had.
  void setListFails(bool fails);
  // Milliseconds that a hanging request waits per second of its time-out (1000: real time).
  void setHangScale(int millisPerSecond);
  // Handles that are open now.
  int openHandles() const;

  std::optional<std::vector<std::string>> deviceInstanceIds() override;
  std::vector<std::string> drivePaths() override;
  std::vector<std::string> diskPaths(std::span<const scsi::UsbId> ids) override;
  std::unique_ptr<scsi::Device> open(const std::string& path) override;

  struct Scanner;
  struct Shared;

 private:
  std::shared_ptr<Scanner> find(int id) const;

  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<Scanner>> scanners_;  // plugged ones, by id
  std::vector<std::string> others_;
  bool listFails_ = false;
  int nextId_ = 1;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qor::sim
