/*
 * Finds scanners by sending a probe to each drive and disk device the chosen transport lists,
 * opens one by its position in that walk, and moves bytes to and from an opened scanner with
 * vendor read and write commands. The transport is the one given to setTransport, else one made by
 * a module named in the environment, else the system's. Outgoing commands are framed by
 * EncodePacket before the write; answers are read into a 1,024-byte buffer and unpacked by
 * DecodeReply.
 */
#include "velatrix/Transport.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dynlib/dynlib.h"
#include "velatrix/Packet.h"

namespace qor::velatrix {
namespace {

// Atomic so that setting and reading the transport may happen on different threads; nullptr means
// none was set.
std::atomic<scsi::Transport*> g_transport{nullptr};

// The vendor commands (CDB byte 0).
constexpr std::uint8_t kVendorRead = 0x85;
constexpr std::uint8_t kVendorWrite = 0x86;
constexpr std::uint8_t kProbe = 0x87;
constexpr std::uint32_t kProbeAnswerBytes = 2;  // "U3"

scsi::Request command(std::uint8_t op, scsi::Direction dir, void* data, std::uint32_t length, std::uint32_t timeout) {
  scsi::Request r;
  r.cdb[0] = op;
  r.direction = dir;
  r.data = data;
  r.length = length;
  // Never shorter than the command time-out.
  r.timeoutSeconds = timeout < kCommandTimeout ? kCommandTimeout : timeout;
  return r;
}

// A request succeeded only when it was carried out and the command reported GOOD status.
bool good(const scsi::Outcome& o) { return o.delivered && o.status == 0; }

// Walks the answering drives, then the answering disk devices, each list numbered from 0.
// visit(device, number) returning true takes the device and stops the walk; every other probed
// device is closed again.
template <typename Visit>
void walkAnswering(Visit visit) {
  scsi::Transport& t = transport();
  int number = 0;
  for (const auto& path : t.drivePaths()) {
    auto dev = t.open(path);
    // A device that fails to open or to answer "U3" is skipped and takes no number; its unique_ptr
    // closes it at the end of the iteration.
    if (!dev || ProbeMassStorageDevice(dev.get()) != 0) continue;
    if (visit(dev, number++)) return;
  }
  // Numbering restarts here, so when a drive matches an index it is taken before any disk device
  // with the same number.
  number = 0;
  for (const auto& path : t.diskPaths(kScannerIds)) {
    auto dev = t.open(path);
    if (!dev || ProbeMassStorageDevice(dev.get()) != 0) continue;
    if (visit(dev, number++)) return;
  }
}

}  // namespace

void setTransport(scsi::Transport* t) { g_transport = t; }

scsi::Transport* moduleTransport() {
  // Looked up once per load of this library. The module stays loaded for the life of the
  // process: the transport it made may be in use until then.
  static scsi::Transport* const module = []() -> scsi::Transport* {
    const char* name = std::getenv(kTransportModuleVariable);
    if (!name || !*name) return nullptr;
    const dynlib::Handle h = dynlib::load(name);
    const auto make = dynlib::symbolAs<scsi::Transport* (*)()>(h, kTransportModuleEntry);
    // Without the entry symbol no module transport is used and the system's applies.
    return make ? make() : nullptr;
  }();
  return module;
}

scsi::Transport& transport() {
  if (scsi::Transport* t = g_transport) return *t;
  if (scsi::Transport* t = moduleTransport()) return *t;
  return scsi::systemTransport();
}

int ProbeMassStorageDevice(scsi::Device* device) {
  if (!device) return -1;
  std::uint8_t answer[kProbeAnswerBytes] = {};
  const auto o = device->execute(command(kProbe, scsi::Direction::In, answer, kProbeAnswerBytes, kCommandTimeout));
  // The answer starts zeroed, so a read that moved fewer bytes cannot match "U3" from stale
  // memory.
  return good(o) && answer[0] == 'U' && answer[1] == '3' ? 0 : 1;
}

int OpenDevice(DeviceRecordPtr& out, int index) {
  if (index < 0) return -1;
  std::unique_ptr<scsi::Device> found;
  walkAnswering([&](std::unique_ptr<scsi::Device>& dev, int number) {
    if (number != index) return false;
    // Returning true stops the walk, so devices after the match are never opened.
    found = std::move(dev);
    return true;
  });
  if (!found) return -1;
  out = std::make_unique<DeviceRecord>();
  out->device = std::move(found);
  return 0;
}

int CountProbeDevices() {
  int count = 0;
  // Returning false keeps the walk going; each counted device is closed again.
  walkAnswering([&](std::unique_ptr<scsi::Device>&, int) {
    ++count;
    return false;
  });
  return count;
}

int CloseDevice(DeviceRecordPtr& record) {
  if (!record) return 1;
  record.reset();
  return 0;
}

bool ScsiWrite(DeviceRecord* record, const std::uint8_t* bytes, std::uint32_t length, std::uint32_t timeout) {
  if (!record || !record->device) return false;
  return good(record->device->execute(
      command(kVendorWrite, scsi::Direction::Out, const_cast<std::uint8_t*>(bytes), length, timeout)));
}

bool ScsiRead(DeviceRecord* record, std::uint8_t* buffer, std::uint32_t& length, std::uint32_t timeout) {
  if (!record || !record->device) return false;
  // For a request of 1 the buffer must still hold two bytes.
  const std::uint32_t ask = length == 1 ? 2 : length;
  const auto o = record->device->execute(command(kVendorRead, scsi::Direction::In, buffer, ask, timeout));
  length = o.moved;
  return good(o);
}

int ScsiReadImage(DeviceRecord* record, std::uint8_t* buffer, std::uint32_t total) {
  // Each half must move exactly half the image.
  const std::uint32_t half = total / 2;
  // Example: a total of 101 gives halves of 50, and the last byte is never read.
  std::uint32_t first = half;
  if (!ScsiRead(record, buffer, first, kCommandTimeout) || first != half) return 1;
  std::uint32_t second = first;
  if (!ScsiRead(record, buffer + first, second, kCommandTimeout) || second != half) return 1;
  return 0;
}

int ScsiSendPacket(DeviceRecord* record, std::uint32_t address, const std::uint8_t* packet, std::size_t packetSize,
                   std::uint32_t timeout) {
  if (!packet || packetSize < 3) return 0;
  // Example: bytes 1 and 2 of 0x01 and 0x02 give n = 256 + 2 + 3 = 261.
  const std::size_t n = 256u * packet[1] + packet[2] + 3;
  if (n > kMaxFramedPacket) return 0;
  std::array<std::uint8_t, kMaxFramedPacket + 8> framed{};
  std::size_t length = 0;
  if (!EncodePacket(address, packet, packetSize, n, framed.data(), framed.size(), &length)) return 0;
  // The buffer has room for n + 6 bytes, yet a framed length above 350 is refused before any
  // write.
  if (length > kMaxFramedPacket) return 0;
  return ScsiWrite(record, framed.data(), static_cast<std::uint32_t>(length), timeout) ? 1 : 0;
}

int ScsiReceiveReply(DeviceRecord* record, std::uint8_t* destination, std::size_t capacity, std::uint32_t length,
                     std::uint32_t timeout) {
  if (!destination) return 0;
  std::array<std::uint8_t, 1024> work{};
  // A requested length above 1,024 is clamped to the work buffer.
  std::uint32_t got = length > work.size() ? static_cast<std::uint32_t>(work.size()) : length;
  if (!ScsiRead(record, work.data(), got, timeout)) return 0;
  std::size_t out = 0;
  // The device may report more moved than asked; clamping keeps DecodeReply inside the buffer.
  const std::size_t count = got > work.size() ? work.size() : got;
  return DecodeReply(work.data(), count, destination, capacity, &out) ? 1 : 0;
}

}  // namespace qor::velatrix
