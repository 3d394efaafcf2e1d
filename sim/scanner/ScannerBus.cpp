/*
 * Simulates scanners on a bus. plug creates a Scanner from its spec under a fresh id; open hands
 * out Handles that share that Scanner, and each request runs through Scanner::execute under the
 * scanner's mutex. A session is a probe, a command packet write, and then a read that returns
 * either the queued answer or the image in two halves. Unplugging removes the scanner from the
 * lists, but a Handle keeps it alive and from then on gets undelivered outcomes. The remaining
 * methods let tests set faults, images and holds and inspect the logs; the hang scale and handle
 * count live in Shared, which Handles keep alive.
 */
#include "sim/scanner/ScannerBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>

namespace qor::sim {

struct ScannerBus::Shared {
  // Milliseconds a hang waits per second of request timeout; 1000 gives real time.
  std::atomic<int> hangScale{1000};
  std::atomic<int> handles{0};
};

struct ScannerBus::Scanner {
  int id = 0;
  std::mutex mutex;
  std::condition_variable unplugged;  // also wakes a read waiting in a hold
  bool plugged = true;
  bool holdImage = false;
  int heldReads = 0;
  ScannerSpec spec;
  ScannerLog log;
  std::vector<std::uint8_t> reply;  // the answer packet waiting for the next read
  bool imagePending = false;
  // Image bytes already sent.
  std::size_t imagePos = 0;

  std::string drivePath() const { return std::string("\\\\.\\") + spec.drive + ":"; }
  std::string diskPath() const { return "sim-disk-" + std::to_string(id); }
  std::string instanceId() const {
    return "USB\\VID_" + spec.vendor + "&PID_" + spec.product + "\\SIM" + std::to_string(id);
  }

  // Answer packets use identifier 07; length counts code, data and the 2-byte checksum. A 32-byte
  // page gives length 35 and a 44-byte packet.
  static std::vector<std::uint8_t> ack(std::uint8_t code, const std::uint8_t* data, std::size_t n) {
    const std::size_t len = 1 + n + 2;
    std::vector<std::uint8_t> p = {
        0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    p.push_back(code);
    p.insert(p.end(), data, data + n);
    unsigned sum = 0;
    for (std::size_t i = 6; i < p.size(); ++i) sum += p[i];
    p.push_back(static_cast<std::uint8_t>(sum >> 8));
    p.push_back(static_cast<std::uint8_t>(sum));
    return p;
  }

  // A framed command packet from the host; false when the module refuses it. Each write carries
  // exactly one packet: header EF 01, the address FF FF FF FF, identifier 01, length, payload and
  // the checksum of identifier, length and payload.
  bool takePacket(const std::uint8_t* b, std::size_t n) {
    log.packets.emplace_back(b, b + n);
    // 12 is the smallest frame: 9 header bytes, one payload byte, 2 checksum bytes.
    if (n < 12 || n > 350 || b[0] != 0xEF || b[1] != 0x01 || b[2] != 0xFF || b[3] != 0xFF || b[4] != 0xFF ||
        b[5] != 0xFF || b[6] != 0x01) {
      ++log.badPackets;
      return false;
    }
    const std::size_t len = static_cast<std::size_t>(b[7]) << 8 | b[8];
    // len covers payload and checksum, so the frame is exactly 9 + len bytes.
    if (len < 3 || len + 9 != n) {
      ++log.badPackets;
      return false;
    }
    unsigned sum = 0;
    // Indices 6 to 6 + len take identifier, both length bytes and the payload.
    for (std::size_t i = 6; i <= 6 + len; ++i) sum += b[i];
    if ((sum & 0xFFFF) != (static_cast<unsigned>(b[7 + len]) << 8 | b[8 + len])) {
      ++log.badPackets;
      return false;
    }
    const std::uint8_t* payload = b + 9;
    const std::size_t payloadLen = len - 2;
    // A reply still unread from an earlier command is dropped.
    reply.clear();
    // The module serves one thing at a time: a new command drops an image not yet read.
    if (imagePending) {
      ++log.interruptedImages;
      imagePending = false;
    }
    switch (payload[0]) {
      case 0x01:
        ++log.captures;
        imagePending = true;
        imagePos = 0;
        break;
      case 0x19:
        // Only pages 0 and 1 exist; any other or a missing index gets code 0B.
        if (payloadLen >= 2 && payload[1] <= 1) {
          const auto& page = payload[1] == 0 ? spec.page0 : spec.page1;
          reply = ack(0, page.data(), page.size());
        } else {
          reply = ack(0x0B, nullptr, 0);
        }
        break;
      case 0x32:
        if (payloadLen >= 4) log.indicators.push_back({payload[1], payload[2], payload[3]});
        break;
      default: reply = ack(0x01, nullptr, 0);
    }
    // Unknown commands are still accepted, since their frame was valid.
    return true;
  }

  // The transfer length that each command must ask for: 2 for the probe, 512 for an answer, the
  // first half of an image 46,080 and the second as many as the first moved.
  bool lengthFits(const scsi::Request& r) const {
    switch (r.cdb[0]) {
      case 0x87: return r.length == 2;
      case 0x86: return r.length >= 12 && r.length <= 350;
      case 0x85:
        // The second read must ask for exactly what the first moved, so a short first half shrinks
        // the second request.
        if (imagePending) return r.length == (imagePos == 0 ? kImageBytes / 2 : imagePos);
        return r.length == 512;
      default: return false;
    }
  }

  scsi::Outcome execute(const scsi::Request& r, int hangScale) {
    std::unique_lock lock(mutex);
    // Logged before the plugged check, so every call is counted.
    log.timeouts.push_back(r.timeoutSeconds);
    if (!plugged) return {};
    if (spec.faults.hang) {
      // A 5-second timeout at scale 1000 waits 5000 ms, or 50 ms at scale 10; unplugging ends it
      // early.
      unplugged.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(r.timeoutSeconds) * hangScale),
                         [&] { return !plugged; });
      return {};
    }
    scsi::Outcome out;
    out.delivered = true;
    if (spec.faults.checkCondition) {
      out.status = 2;
      return out;
    }
    auto* data = static_cast<std::uint8_t*>(r.data);
    // Logged before validation, so refused reads appear too.
    if (r.cdb[0] == 0x85) log.readLengths.push_back(r.length);
    // Every command descriptor block is the operation code followed by nine zero bytes, and the
    // transfer length is the one its command takes; anything else fails the command.
    const bool cdbZero = std::all_of(r.cdb + 1, r.cdb + 10, [](std::uint8_t b) { return b == 0; });
    if (!cdbZero || !data || !lengthFits(r)) {
      out.status = 2;
      return out;
    }
    switch (r.cdb[0]) {
      case 0x87:
        if (r.direction != scsi::Direction::In) break;
        data[0] = 'U';
        data[1] = spec.faults.wrongProbe ? '4' : '3';
        out.moved = 2;
        return out;
      case 0x86:
        if (r.direction != scsi::Direction::Out || !takePacket(data, r.length)) break;
        out.moved = r.length;
        return out;
      case 0x85: {
        if (r.direction != scsi::Direction::In) break;
        if (imagePending && holdImage) {
          // Other requests go on meanwhile, as they would on the bus.
          ++heldReads;
          // Released by holdImage(id, false) or by unplugging.
          unplugged.wait(lock, [&] { return !holdImage || !plugged; });
          --heldReads;
          if (!plugged) return {};
        }
        if (imagePending) {
          const int half = imagePos == 0 ? 1 : 2;
          if (spec.faults.failHalf == half) {
            // The image is abandoned, so the next read finds no image.
            imagePending = false;
            return {};
          }
          std::size_t n = std::min<std::size_t>(r.length, kImageBytes - imagePos);
          // With 46,080 asked, 45,980 move; the second read must then ask for 45,980.
          if (spec.faults.shortHalf == half) n = n > 100 ? n - 100 : 0;
          std::memcpy(data, spec.image.data() + imagePos, n);
          imagePos += n;
          // The second half always ends the image, even if bytes remain.
          if (imagePos >= kImageBytes || half == 2) imagePending = false;
          out.moved = static_cast<std::uint32_t>(n);
          return out;
        }
        if (!reply.empty()) {
          // The answer is padded with zeros to the asked length, and that whole length is reported
          // moved.
          std::memset(data, 0, r.length);
          std::memcpy(data, reply.data(), std::min<std::size_t>(reply.size(), r.length));
          reply.clear();
          out.moved = r.length;
          return out;
        }
        break;
      }
      default: break;
    }
    out.status = 2;  // anything else: CHECK CONDITION
    return out;
  }
};

namespace {

class Handle final : public scsi::Device {
 public:
  Handle(std::shared_ptr<ScannerBus::Scanner> s, std::shared_ptr<ScannerBus::Shared> shared)
      : scanner_(std::move(s)), shared_(std::move(shared)) {
    ++shared_->handles;
  }
  ~Handle() override { --shared_->handles; }
  // Passes the current hang scale on every call, so a change applies to the next hang.
  scsi::Outcome execute(const scsi::Request& r) override { return scanner_->execute(r, shared_->hangScale); }

 private:
  std::shared_ptr<ScannerBus::Scanner> scanner_;
  std::shared_ptr<ScannerBus::Shared> shared_;
};

}  // namespace

ScannerBus::ScannerBus() : shared_(std::make_shared<Shared>()) {}
// Wakes held and hanging reads so they return; Handles that outlive the bus keep their Scanner and
// Shared.
ScannerBus::~ScannerBus() {
  for (auto& [id, s] : scanners_) {
    std::lock_guard l(s->mutex);
    s->plugged = false;
    s->unplugged.notify_all();
  }
}

int ScannerBus::plug(const ScannerSpec& spec) {
  auto s = std::make_shared<Scanner>();
  s->spec = spec;
  // Images are padded with white to the full length, or cut to it.
  s->spec.image.resize(kImageBytes, 255);
  std::lock_guard lock(mutex_);
  s->id = nextId_++;
  scanners_[s->id] = s;
  return s->id;
}

// The bus lock is released before the scanner lock is taken, so the two are never held together.
void ScannerBus::unplug(int id) {
  std::shared_ptr<Scanner> s;
  {
    std::lock_guard lock(mutex_);
    auto it = scanners_.find(id);
    if (it == scanners_.end()) return;
    s = it->second;
    scanners_.erase(it);
  }
  std::lock_guard l(s->mutex);
  s->plugged = false;
  s->unplugged.notify_all();
}

// Always issues a new id, even when the old one is unknown; Handles to the old scanner go dead.
int ScannerBus::replace(int id, const ScannerSpec& spec) {
  auto fresh = std::make_shared<Scanner>();
  fresh->spec = spec;
  fresh->spec.image.resize(kImageBytes, 255);
  std::shared_ptr<Scanner> old;
  {
    std::lock_guard lock(mutex_);
    if (auto it = scanners_.find(id); it != scanners_.end()) {
      old = it->second;
      scanners_.erase(it);
    }
    fresh->id = nextId_++;
    scanners_[fresh->id] = fresh;
  }
  if (old) {
    std::lock_guard l(old->mutex);
    old->plugged = false;
    old->unplugged.notify_all();
  }
  return fresh->id;
}

// Returns shared ownership, so callers can use the scanner after the bus lock is released.
std::shared_ptr<ScannerBus::Scanner> ScannerBus::find(int id) const {
  std::lock_guard lock(mutex_);
  auto it = scanners_.find(id);
  return it == scanners_.end() ? nullptr : it->second;
}

void ScannerBus::setFaults(int id, const ScannerFaults& faults) {
  if (auto s = find(id)) {
    std::lock_guard l(s->mutex);
    s->spec.faults = faults;
  }
}

void ScannerBus::setImage(int id, const std::vector<std::uint8_t>& image) {
  if (auto s = find(id)) {
    std::lock_guard l(s->mutex);
    s->spec.image = image;
    s->spec.image.resize(kImageBytes, 255);
  }
}

void ScannerBus::holdImage(int id, bool hold) {
  if (auto s = find(id)) {
    std::lock_guard l(s->mutex);
    s->holdImage = hold;
    // Also wakes held reads, so releasing the hold lets them go on.
    s->unplugged.notify_all();
  }
}

int ScannerBus::heldReads(int id) const {
  if (auto s = find(id)) {
    std::lock_guard l(s->mutex);
    return s->heldReads;
  }
  return 0;
}

void ScannerBus::setPage(int id, int page, const std::array<std::uint8_t, 32>& bytes) {
  if (auto s = find(id)) {
    std::lock_guard l(s->mutex);
    (page == 0 ? s->spec.page0 : s->spec.page1) = bytes;
  }
}

ScannerLog ScannerBus::log(int id) const {
  if (auto s = find(id)) {
    std::lock_guard l(s->mutex);
    return s->log;
  }
  return {};
}

void ScannerBus::addListEntry(const std::string& instanceId) {
  std::lock_guard lock(mutex_);
  others_.push_back(instanceId);
}

void ScannerBus::setListFails(bool fails) {
  std::lock_guard lock(mutex_);
  listFails_ = fails;
}

void ScannerBus::setHangScale(int millisPerSecond) { shared_->hangScale = millisPerSecond; }

int ScannerBus::openHandles() const { return shared_->handles; }

std::optional<std::vector<std::string>> ScannerBus::deviceInstanceIds() {
  std::lock_guard lock(mutex_);
  // The failing flag hides every entry, including added ones.
  if (listFails_) return std::nullopt;
  std::vector<std::string> ids = others_;
  for (const auto& [id, s] : scanners_) ids.push_back(s->instanceId());
  return ids;
}

std::vector<std::string> ScannerBus::drivePaths() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<char, std::string>> drives;
  for (const auto& [id, s] : scanners_) {
    if (s->spec.drive) drives.emplace_back(s->spec.drive, s->drivePath());
  }
  // Paths come out in drive-letter order.
  std::sort(drives.begin(), drives.end());
  std::vector<std::string> paths;
  for (auto& d : drives) paths.push_back(d.second);
  return paths;
}

// The USB ids are ignored; every scanner with a disk interface is listed.
std::vector<std::string> ScannerBus::diskPaths(std::span<const scsi::UsbId>) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& [id, s] : scanners_) {
    if (s->spec.diskInterface) paths.push_back(s->diskPath());
  }
  return paths;
}

// Returns nullptr when no plugged scanner has that drive or disk path.
std::unique_ptr<scsi::Device> ScannerBus::open(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, s] : scanners_) {
    if ((s->spec.drive && path == s->drivePath()) || (s->spec.diskInterface && path == s->diskPath())) {
      return std::make_unique<Handle>(s, shared_);
    }
  }
  return nullptr;
}

}  // namespace qor::sim
