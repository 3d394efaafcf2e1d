// The serial link to the reader: the port, the handshake, every command frame and its reply, and
// the hand-over of the port to the outside identity-card library. One instance serves the library;
// it has no locks, the host serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial.h"
#include "trevalin/Frames.h"

namespace trevalin {

// The port as the link uses it; a fake stands in for it in tests.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual bool open(const std::string& name) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  virtual void configure(std::size_t queueBytes, const qor::serial::Timeouts& timeouts, std::uint32_t baud) = 0;
  virtual void flushInput() = 0;
  // Bytes moved, or -1 when the call failed.
  virtual int read(std::uint8_t* buffer, std::size_t n) = 0;
  virtual int write(const std::uint8_t* data, std::size_t n) = 0;
};

std::unique_ptr<SerialDevice> MakeSerialPortDevice();

inline constexpr std::size_t kIdCardReadRecordSize = 531;

class ReaderLink {
 public:
  static constexpr int kFirstPort = 1;
  static constexpr int kLastPort = 8;
  static constexpr int kHandshakeFailed = -14;
  static constexpr std::size_t kKeyBytes = 6;
  static constexpr std::size_t kM1SerialBytes = 4;
  static constexpr std::size_t kCardIdBytes = 8;  // what the class-2 and class-3 finds give
  static constexpr std::size_t kBlockBytes = 16;

  explicit ReaderLink(SerialDevice& device) : device_(device) {}

  // 0, -2 for a port outside 1 to 8 (nothing opened), -1 when it cannot be opened.
  int OpenSerialPort(int port, int baud);
  void CloseSerialPort();
  bool PortOpen() const { return device_.isOpen(); }
  // Bytes read, 0 with no open port.
  int ReadPort(std::uint8_t* buffer, std::size_t n);
  // 0 with the ready flag set, or -14 with it cleared.
  int ReaderHandshake();

  bool Init(int port, int baud);
  void Close();

  // The 12-byte answer of the beep and the LED must arrive; its content is not looked at.
  bool Beep(std::uint8_t n);
  bool Led(bool on);
  bool LoadKey(std::uint8_t a, std::uint8_t b, const std::uint8_t key[kKeyBytes]);
  bool Authenticate(std::uint8_t a, std::uint8_t b);
  // 0 with the data copied, or the ReplyError.
  int FindM1Card(std::uint8_t out[kM1SerialBytes]);
  int FindClass2Card(std::uint8_t out[kCardIdBytes]);
  int FindClass3Card(std::uint8_t out[kCardIdBytes]);
  bool ReadBlock(std::uint8_t block, std::uint8_t out[kBlockBytes]);
  bool WriteBlock(std::uint8_t block, const std::uint8_t data[kBlockBytes]);
  bool Halt();
  bool Reset();

  // Through the outside library. 0: a card is there; -1 when its port does not open.
  int FindIdCard();
  // 1 when the identifier was written to out, else 0.
  int ReadSamId(void* out);
  // The outside library's result; 0: record (kIdCardReadRecordSize bytes) filled.
  int ReadIdCardRecord(std::uint8_t* record);

  bool ready() const { return ready_; }
  int portNumber() const { return portNumber_; }
  int baud() const { return baud_; }

 private:
  int Send(Opcode opcode, const Params& params);
  int Receive(const ReplyRule& rule, std::uint8_t* data);
  // Sends the command and checks its reply; the reply's data go to out.
  int Transact(const Command& command, const Params& params, std::uint8_t* out);
  bool SendAndReadAnswer(Opcode opcode, const Params& params);
  template <typename Op>
  int HandOver(Op op);

  SerialDevice& device_;
  int portNumber_ = 1;
  int baud_ = 115200;
  // Not "the port is open": set by a good handshake and also by the security-module and
  // identity-card record reads (through the outside library, with no handshake of ours); cleared
  // by a failed handshake, by Init before it opens and by Close. It gates only Init (done at once
  // while set, see there), the beep, the LED and the key load; every other command goes out
  // whenever a port is open.
  bool ready_ = false;
  std::uint8_t tx_[kFrameBufferSize] = {};
  std::uint8_t rx_[kFrameBufferSize] = {};
};

}  // namespace trevalin
