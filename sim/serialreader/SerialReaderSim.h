// A simulated serial card reader on the master side of a pseudo-terminal pair. The code under test
// opens the slave side (devicePath()) as its serial port. The reader answers the security module's
// handshake, the buzzer, the LED, M1 key load, authentication, block read and write, halt, reset
// and the finds of M1, class-2 and class-3 cards, and breaks its next reply on demand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qorsim {

using Bytes = std::vector<std::uint8_t>;

struct Fault {
  enum Kind {
    kNone,
    kSilence,        // no reply at all
    kWrongChecksum,  // the checksum byte changed
    kShort,          // only the first `value` bytes of the reply
    kLateByte,       // the reply, then one stray byte `value` ms later
    kGap,            // a pause of `value` ms after the first `at` bytes
    kStatus,         // status byte `value`, checksum recomputed
    kFlipByte,       // byte `at` changed, checksum kept
    kNoData,         // a well-formed reply without its data bytes
  };
  Kind kind = kNone;
  int value = 0;
  int at = 0;
};

class SerialReaderSim {
 public:
  SerialReaderSim();
  ~SerialReaderSim();
  SerialReaderSim(const SerialReaderSim&) = delete;
  SerialReaderSim& operator=(const SerialReaderSim&) = delete;

  bool ok() const { return master_ >= 0 && !path_.empty(); }
  const std::string& devicePath() const { return path_; }

  // Breaks the next reply only.
  void failNext(const Fault& fault);
  // Breaks every reply until cleared with kNone.
  void failAlways(const Fault& fault);

  void setM1Card(std::optional<std::array<std::uint8_t, 4>> serial);
  void setClass2Card(std::optional<std::array<std::uint8_t, 8>> data);
  void setClass3Card(std::optional<std::array<std::uint8_t, 8>> data);
  std::array<std::uint8_t, 16> block(int index) const;
  void setBlock(int index, const std::array<std::uint8_t, 16>& data);

  // Every frame received, in order.
  std::vector<Bytes> requests() const;
  void clearRequests();
  bool ledOn() const;
  std::optional<std::array<std::uint8_t, 6>> loadedKey() const;

 private:
  void run();
  void handle(const Bytes& frame);
  Bytes answer(const Bytes& frame);
  void send(Bytes reply);

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  Fault next_{};
  Fault always_{};
  std::vector<Bytes> requests_;
  std::optional<std::array<std::uint8_t, 4>> m1_;
  std::optional<std::array<std::uint8_t, 8>> class2_;
  std::optional<std::array<std::uint8_t, 8>> class3_;
  std::array<std::array<std::uint8_t, 16>, 64> blocks_{};
  std::optional<std::array<std::uint8_t, 6>> key_;
  bool led_ = false;
};

}  // namespace qorsim
