/*
 * Simulates a serial card reader on a pseudo-terminal: the constructor opens the master and slave
 * pair and starts run() on a thread. That thread reads bytes from the master, resyncs on either
 * preamble, cuts frames by their length field and passes each to handle(). handle() records the
 * frame, and answer() builds the reply under mu_; send() then applies any pending fault and writes
 * the reply. Tests steer the cards, blocks and faults through setters that take the same mutex.
 * failNext covers a single reply and outranks failAlways.
 */
#include "sim/serialreader/SerialReaderSim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace qorsim {

namespace {

constexpr std::uint8_t kReaderPreamble[5] = {0xA5, 0xA5, 0xA5, 0x96, 0x69};
constexpr std::uint8_t kModulePreamble[5] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
// The module-preamble frames are matched byte for byte against this whole handshake, with no
// checksum check of their own.
const Bytes kHandshake{0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x04, 0x61, 0xFF, 0x30, 0xAA};
const Bytes kHandshakeAnswer{0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x04, 0x00, 0x00, 0x90, 0x94};
constexpr std::uint8_t kOk = 0x90;
constexpr std::uint8_t kRefused = 0x91;

std::uint8_t xorOf(const Bytes& b, std::size_t from, std::size_t to) {
  std::uint8_t x = 0;
  for (std::size_t i = from; i < to; ++i) x ^= b[i];
  return x;
}

// Layout: preamble, two length bytes (big-endian), then class, code, 0x00, status, data and an XOR
// checksum over everything from the length bytes on. The length counts the four header bytes, the
// data and the checksum: with no data it is 5, and the frame is 12 bytes long.
Bytes replyFrame(std::uint8_t cls, std::uint8_t code, std::uint8_t status, const std::uint8_t* data = nullptr,
                 std::size_t n = 0) {
  Bytes f(kReaderPreamble, kReaderPreamble + 5);
  const std::size_t len = 5 + n;
  f.push_back(static_cast<std::uint8_t>(len >> 8));
  f.push_back(static_cast<std::uint8_t>(len));
  f.insert(f.end(), {cls, code, 0x00, status});
  if (n != 0) f.insert(f.end(), data, data + n);
  f.push_back(xorOf(f, 5, f.size()));
  return f;
}

// Rewrites length and checksum after a change of the frame's body.
void reseal(Bytes& f) {
  // The old checksum must already be gone: size minus 7 counts the body, and +1 makes room for the
  // checksum appended next. Example: an 11-byte frame gets length 5.
  const std::size_t len = f.size() - 7 + 1;
  f[5] = static_cast<std::uint8_t>(len >> 8);
  f[6] = static_cast<std::uint8_t>(len);
  f.push_back(xorOf(f, 5, f.size()));
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

SerialReaderSim::SerialReaderSim() {
  for (int i = 0; i < 64; ++i) {
    // Each byte holds i*16+j cut to 8 bits, so block 1 starts with 16 and block 16 starts with 0
    // again.
    for (int j = 0; j < 16; ++j) blocks_[i][j] = static_cast<std::uint8_t>(i * 16 + j);
  }
  m1_ = std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF};
  class2_ = std::array<std::uint8_t, 8>{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  class3_ = std::array<std::uint8_t, 8>{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};

  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  // On failure the constructor returns early with path_ empty and no thread; the destructor copes
  // with both.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  if (const char* name = ::ptsname(master_)) path_ = name;
  // Held open so the line stays up while the port under test closes and reopens; raw, so the
  // line discipline neither echoes nor translates.
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ >= 0) {
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
  }
  thread_ = std::thread([this] { run(); });
}

SerialReaderSim::~SerialReaderSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void SerialReaderSim::failNext(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  next_ = fault;
}

void SerialReaderSim::failAlways(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  always_ = fault;
}

void SerialReaderSim::setM1Card(std::optional<std::array<std::uint8_t, 4>> serial) {
  std::lock_guard<std::mutex> lock(mu_);
  m1_ = serial;
}

void SerialReaderSim::setClass2Card(std::optional<std::array<std::uint8_t, 8>> data) {
  std::lock_guard<std::mutex> lock(mu_);
  class2_ = data;
}

void SerialReaderSim::setClass3Card(std::optional<std::array<std::uint8_t, 8>> data) {
  std::lock_guard<std::mutex> lock(mu_);
  class3_ = data;
}

std::array<std::uint8_t, 16> SerialReaderSim::block(int index) const {
  std::lock_guard<std::mutex> lock(mu_);
  // at() throws std::out_of_range for an index outside 0..63.
  return blocks_.at(static_cast<std::size_t>(index));
}

void SerialReaderSim::setBlock(int index, const std::array<std::uint8_t, 16>& data) {
  std::lock_guard<std::mutex> lock(mu_);
  blocks_.at(static_cast<std::size_t>(index)) = data;
}

std::vector<Bytes> SerialReaderSim::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void SerialReaderSim::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool SerialReaderSim::ledOn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return led_;
}

std::optional<std::array<std::uint8_t, 6>> SerialReaderSim::loadedKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

void SerialReaderSim::run() {
  Bytes in;
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    // The 20 ms poll lets the loop notice stop_, so the destructor's join does not wait on a
    // silent line.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[256];
    const ssize_t k = ::read(master_, buf, sizeof buf);
    if (k <= 0) {
      // A failed read sleeps briefly instead of spinning.
      sleepMs(5);
      continue;
    }
    in.insert(in.end(), buf, buf + k);
    // Frames start with either preamble; anything else before one is line noise.
    for (;;) {
      // Drops one byte at a time until the buffer starts with a preamble. Fewer than 5 bytes are
      // kept, since a preamble may be split across reads.
      while (in.size() >= 5 && !std::equal(in.begin(), in.begin() + 5, kReaderPreamble) &&
             !std::equal(in.begin(), in.begin() + 5, kModulePreamble)) {
        in.erase(in.begin());
      }
      if (in.size() < 7) break;
      // For example, length bytes 0x00, 0x05 give a 12-byte frame; a shorter buffer waits for more
      // bytes.
      const std::size_t total = 7 + (static_cast<std::size_t>(in[5]) << 8 | in[6]);
      if (in.size() < total) break;
      const Bytes frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
      handle(frame);
    }
  }
}

void SerialReaderSim::handle(const Bytes& frame) {
  Bytes reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every frame is recorded before it is checked, so handshakes and frames with a bad checksum
    // show up in requests() too.
    requests_.push_back(frame);
    reply = answer(frame);
  }
  // Sending happens outside the lock, so a fault's sleep does not block the setters. Frames that
  // get no answer never reach send and do not use up a failNext fault.
  if (!reply.empty()) send(std::move(reply));
}

Bytes SerialReaderSim::answer(const Bytes& f) {
  if (f[0] == 0xAA) return f == kHandshake ? kHandshakeAnswer : Bytes{};
  // A frame that is too short or has a bad checksum gets no reply at all. Requests carry cls, cmd
  // and p1 at 7..9, data from 11 and the checksum last.
  if (f.size() < 12 || xorOf(f, 5, f.size() - 1) != f.back()) return {};
  const std::uint8_t cls = f[7], cmd = f[8], p1 = f[9];
  const std::uint8_t* data = f.data() + 11;
  const std::size_t n = f.size() - 12;
  switch (cls << 8 | cmd) {
    case 0x0003:  // beep
      return replyFrame(0x00, 0x04, kOk);
    case 0x0001:  // LED
      led_ = p1 != 0;
      return replyFrame(0x00, 0x02, kOk);
    case 0x0110:  // load key
      if (n != 6) return replyFrame(0x01, 0x11, kRefused);
      key_.emplace();
      std::copy(data, data + 6, key_->begin());
      return replyFrame(0x01, 0x11, kOk);
    case 0x0112: {  // authenticate
      // The six data bytes must match the fixed code, a key must have been loaded and an M1 card
      // must be present.
      const bool code = n == 6 && std::equal(data, data + 6, "472815");
      return replyFrame(0x01, 0x13, code && key_ && m1_ ? kOk : kRefused);
    }
    case 0x0101:  // find M1
      return m1_ ? replyFrame(0x01, 0x02, kOk, m1_->data(), 4) : replyFrame(0x01, 0x02, kRefused);
    case 0x0105:  // read block
      // The block index must be below 64, the number of blocks held.
      return p1 < 64 && m1_ ? replyFrame(0x01, 0x06, kOk, blocks_[p1].data(), 16) : replyFrame(0x01, 0x06, kRefused);
    case 0x0107:  // write block
      if (p1 >= 64 || n != 16 || !m1_) return replyFrame(0x01, 0x08, kRefused);
      std::copy(data, data + 16, blocks_[p1].begin());
      return replyFrame(0x01, 0x08, kOk);
    case 0x0109: return replyFrame(0x01, 0x0A, kOk);
    case 0x010B: return replyFrame(0x01, 0x0C, kOk);
    case 0x0201: return class2_ ? replyFrame(0x02, 0x02, kOk, class2_->data(), 8) : replyFrame(0x02, 0x02, kRefused);
    case 0x0300: return class3_ ? replyFrame(0x03, 0x00, kOk, class3_->data(), 8) : replyFrame(0x03, 0x00, kRefused);
    default: return {};
  }
}

void SerialReaderSim::send(Bytes reply) {
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A pending one-shot fault goes first and is cleared here; otherwise the standing fault
    // applies.
    fault = next_.kind != Fault::kNone ? next_ : always_;
    next_ = Fault{};
  }
  auto put = [this](const std::uint8_t* b, std::size_t n) {
    // Write errors are ignored; the test side sees only a missing or cut reply.
    if (n != 0 && ::write(master_, b, n) < 0) return;
  };
  switch (fault.kind) {
    case Fault::kNone: break;
    case Fault::kSilence: return;
    // The checksum is changed without touching the length, so only the checksum check fails.
    case Fault::kWrongChecksum: reply.back() ^= 0x5A; break;
    case Fault::kShort: reply.resize(std::min(reply.size(), static_cast<std::size_t>(fault.value))); break;
    case Fault::kLateByte: {
      put(reply.data(), reply.size());
      sleepMs(fault.value);
      // After the full reply and the delay, a stray first-preamble byte follows.
      const std::uint8_t stray = 0xA5;
      put(&stray, 1);
      return;
    }
    case Fault::kGap: {
      const std::size_t at = std::min(reply.size(), static_cast<std::size_t>(fault.at));
      put(reply.data(), at);
      sleepMs(fault.value);
      put(reply.data() + at, reply.size() - at);
      return;
    }
    case Fault::kStatus:
      if (reply.size() >= 12) {
        // Byte 10 is the status; the checksum is popped first so that reseal can recompute the
        // length and checksum.
        reply[10] = static_cast<std::uint8_t>(fault.value);
        reply.pop_back();
        reseal(reply);
      }
      break;
    case Fault::kFlipByte:
      // One bit is flipped without resealing, so the checksum no longer matches.
      if (static_cast<std::size_t>(fault.at) < reply.size()) reply[static_cast<std::size_t>(fault.at)] ^= 0x01;
      break;
    case Fault::kNoData:
      if (reply.size() > 12) {
        // Keeps only the 11 bytes up to the status, dropping the data and the checksum; reseal
        // then writes length 5.
        reply.resize(11);
        reseal(reply);
      }
      break;
  }
  put(reply.data(), reply.size());
}

}  // namespace qorsim
