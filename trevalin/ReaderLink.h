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
  bool LoadKey(std::uint8_t a, std::uint8_t b, const std::uint8_t key[6]);
  bool Authenticate(std::uint8_t a, std::uint8_t b);
  // 0 with the data copied, or the ReplyError.
  int FindM1Card(std::uint8_t out[4]);
  int FindClass2Card(std::uint8_t out[8]);
  int FindClass3Card(std::uint8_t out[8]);
  bool ReadBlock(std::uint8_t block, std::uint8_t out[16]);
  bool WriteBlock(std::uint8_t block, const std::uint8_t data[16]);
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
  int Send(std::uint8_t cls, std::uint8_t code, std::uint8_t p1, std::uint8_t p2, const std::uint8_t* data = nullptr,
           std::size_t dataLength = 0);
  int Receive(const ReplyRule& rule, std::uint8_t* data);
  int Transact(std::uint8_t cls, std::uint8_t code, std::uint8_t p1, std::uint8_t p2, const std::uint8_t* data,
               std::size_t dataLength, const ReplyRule& rule, std::uint8_t* out);
  bool SendAndReadAnswer(std::uint8_t cls, std::uint8_t code, std::uint8_t p1, std::uint8_t p2);
  template <typename Op>
  int HandOver(Op op);

  SerialDevice& device_;
  int portNumber_ = 1;
  int baud_ = 115200;
  bool ready_ = false;
  std::uint8_t tx_[kFrameBufferSize] = {};
  std::uint8_t rx_[kFrameBufferSize] = {};
};

}  // namespace trevalin
