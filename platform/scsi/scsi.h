// SCSI pass-through to a USB mass-storage device and the lists that find such devices.
// Linux: SG_IO on /dev/sg nodes, device lists from libudev. Windows: DeviceIoControl with
// SCSI_PASS_THROUGH_DIRECT on a device handle, device lists from SetupAPI and the drive letters.
// Everything goes through a Transport so that a simulated device can stand in for the system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::scsi {

enum class Direction { In, Out };

// One command with a 10-byte descriptor block.
struct Request {
  std::uint8_t cdb[10] = {};
  Direction direction = Direction::In;
  void* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t timeoutSeconds = 0;
};

// What the platform reports for a request. `delivered` is true when the platform carried the
// request to the device and back; the command itself succeeded only when `status` is also 0
// (2 is CHECK CONDITION).
struct Outcome {
  bool delivered = false;
  std::uint8_t status = 0;
  std::uint32_t moved = 0;  // data bytes moved
};

// An open device handle; closed when destroyed.
class Device {
 public:
  virtual ~Device() = default;
  virtual Outcome execute(const Request& request) = 0;
};

// USB vendor and product identifiers as upper-case hexadecimal text ("28ED", "4000").
struct UsbId {
  std::string_view vendor;
  std::string_view product;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Device instance identifiers of every present device, in the system's list order, in the form
  // "USB\VID_xxxx&PID_xxxx\..." for USB devices; nullopt when the list cannot be had. The walk
  // stops at the first identifier that cannot be read.
  virtual std::optional<std::vector<std::string>> deviceInstanceIds() = 0;

  // Paths of removable and CD-ROM drives, C: to Z: (Windows; empty elsewhere).
  virtual std::vector<std::string> drivePaths() = 0;

  // Paths of present disk devices in enumeration order, up to the first failure. On Linux: the
  // SCSI generic nodes of USB devices with one of `ids`.
  virtual std::vector<std::string> diskPaths(std::span<const UsbId> ids) = 0;

  // Opens a path for reading and writing, shared for both; nullptr when it cannot be opened.
  virtual std::unique_ptr<Device> open(const std::string& path) = 0;
};

// The operating system's transport.
Transport& systemTransport();

}  // namespace qor::scsi
