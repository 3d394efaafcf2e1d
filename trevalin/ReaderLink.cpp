/*
 * Drives the card reader over a serial port through a SerialDevice, with one transmit and one
 * receive buffer shared by every command. Init opens COM<port>, configures it and handshakes,
 * which sets ready_. Commands then build a frame into tx_ with Send and read and check the reply
 * into rx_ with Receive; the beep and LED read a fixed 12-byte answer unchecked. Identity-card and
 * security-module calls go through HandOver, which closes the port for the outside library and
 * reopens it afterwards without a handshake.
 */
#include "trevalin/ReaderLink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "trevalin/Qor_IDCardRead.h"

namespace trevalin {

namespace {

constexpr std::size_t kQueueBytes = 1024;
constexpr qor::serial::Timeouts kTimeouts{
    .readIntervalMs = 300, .readPerByteMs = 50, .readConstantMs = 300, .writePerByteMs = 50, .writeConstantMs = 300};
constexpr std::size_t kAnswerBytes = 12;  // the beep's and the LED's answer

// The beep and the LED: their 12-byte answer is read, not checked.
constexpr Opcode kBeep{.cls = 0x00, .code = 0x03};
constexpr std::uint8_t kBeepP1 = 0x01;  // the count goes in the second parameter byte
constexpr Opcode kLed{.cls = 0x00, .code = 0x01};
constexpr std::uint8_t kLedP2 = 0x05;  // the state goes in the first parameter byte

// The commands with a checked reply. A reply carries the command code plus 1 (class 3: 0); the
// finds, halt and reset also want byte 9 zero.
constexpr Command kLoadKey{.opcode = {.cls = 0x01, .code = 0x10},
                           .reply = {.cls = 0x01, .code = 0x11, .byte9Zero = false, .dataLength = 0}};
constexpr Command kAuthenticate{.opcode = {.cls = 0x01, .code = 0x12},
                                .reply = {.cls = 0x01, .code = 0x13, .byte9Zero = false, .dataLength = 0}};
constexpr Command kFindM1Card{
    .opcode = {.cls = 0x01, .code = 0x01},
    .reply = {.cls = 0x01, .code = 0x02, .byte9Zero = true, .dataLength = ReaderLink::kM1SerialBytes}};
constexpr Command kReadBlock{
    .opcode = {.cls = 0x01, .code = 0x05},
    .reply = {.cls = 0x01, .code = 0x06, .byte9Zero = false, .dataLength = ReaderLink::kBlockBytes}};
constexpr Command kWriteBlock{.opcode = {.cls = 0x01, .code = 0x07},
                              .reply = {.cls = 0x01, .code = 0x08, .byte9Zero = false, .dataLength = 0}};
constexpr Command kHalt{.opcode = {.cls = 0x01, .code = 0x09},
                        .reply = {.cls = 0x01, .code = 0x0A, .byte9Zero = true, .dataLength = 0}};
constexpr Command kReset{.opcode = {.cls = 0x01, .code = 0x0B},
                         .reply = {.cls = 0x01, .code = 0x0C, .byte9Zero = true, .dataLength = 0}};
constexpr Command kFindClass2Card{
    .opcode = {.cls = 0x02, .code = 0x01},
    .reply = {.cls = 0x02, .code = 0x02, .byte9Zero = true, .dataLength = ReaderLink::kCardIdBytes}};
constexpr Command kFindClass3Card{
    .opcode = {.cls = 0x03, .code = 0x00},
    .reply = {.cls = 0x03, .code = 0x00, .byte9Zero = true, .dataLength = ReaderLink::kCardIdBytes}};

// What the authentication sends as its data.
constexpr std::uint8_t kAuthenticationCode[ReaderLink::kKeyBytes] = {'4', '7', '2', '8', '1', '5'};

// Adapts qor::serial::Port to the SerialDevice interface; MakeSerialPortDevice is the one place in
// this file that creates it.
class SerialPortDevice final : public SerialDevice {
 public:
  bool open(const std::string& name) override { return port_.open(name); }
  void close() override { port_.close(); }
  bool isOpen() const override { return port_.isOpen(); }
  void configure(std::size_t queueBytes, const qor::serial::Timeouts& timeouts, std::uint32_t baud) override {
    // Whether the platform accepts each setting is not looked at.
    port_.setQueues(queueBytes, queueBytes);
    port_.setTimeouts(timeouts);
    port_.setLine(baud);
  }
  void flushInput() override { port_.flushInput(); }
  int read(std::uint8_t* buffer, std::size_t n) override { return port_.read(buffer, n); }
  int write(const std::uint8_t* data, std::size_t n) override { return port_.write(data, n); }

 private:
  qor::serial::Port port_;
};

}  // namespace

std::unique_ptr<SerialDevice> MakeSerialPortDevice() { return std::make_unique<SerialPortDevice>(); }

int ReaderLink::OpenSerialPort(int port, int baud) {
  // Ports outside kFirstPort to kLastPort answer -2 before anything is closed; a failed open
  // answers -1, and configure reports nothing, so port 7 opens as COM7 and answers 0.
  if (port < kFirstPort || port > kLastPort) return -2;
  CloseSerialPort();  // a second open of the same device would fail against our own lock
  char name[16];
  std::snprintf(name, sizeof name, "%s%d", "COM", port);
  if (!device_.open(name)) return -1;
  device_.configure(kQueueBytes, kTimeouts, static_cast<std::uint32_t>(baud));
  return 0;
}

void ReaderLink::CloseSerialPort() {
  if (device_.isOpen()) device_.close();
}

int ReaderLink::ReadPort(std::uint8_t* buffer, std::size_t n) {
  // A closed port and a failed read both come back as 0 bytes, so callers only compare the count
  // with what they asked for.
  if (!device_.isOpen()) return 0;
  const int got = device_.read(buffer, n);
  return got > 0 ? got : 0;
}

int ReaderLink::ReaderHandshake() {
  std::memset(tx_, 0, sizeof tx_);
  std::memset(rx_, 0, sizeof rx_);
  std::copy(kHandshakeRequest.begin(), kHandshakeRequest.end(), tx_);
  bool ok = false;
  if (device_.isOpen()) {
    // Stale input is dropped first; the answer must arrive as exactly its 11 bytes and match the
    // expected ones byte for byte.
    device_.flushInput();
    if (device_.write(tx_, kHandshakeRequest.size()) == static_cast<int>(kHandshakeRequest.size()) &&
        ReadPort(rx_, kHandshakeAnswer.size()) == static_cast<int>(kHandshakeAnswer.size())) {
      ok = std::equal(kHandshakeAnswer.begin(), kHandshakeAnswer.end(), rx_);
    }
  }
  // ready_ follows the handshake's outcome, so after a failed handshake Beep, Led and LoadKey
  // refuse.
  ready_ = ok;
  return ok ? 0 : kHandshakeFailed;
}

bool ReaderLink::Init(int port, int baud) {
  // Ready alone is not enough: a failed reopen after a hand-over leaves the flag set without a port.
  if (ready_ && device_.isOpen()) return true;
  // Port and baud are kept before the attempt because HandOver reopens with them later.
  portNumber_ = port;
  baud_ = baud;
  ready_ = false;
  if (OpenSerialPort(port, baud) != 0 || ReaderHandshake() != 0) {
    // Closing here leaves neither a port nor ready_ after any failure, including a handshake that
    // failed on an open port.
    CloseSerialPort();
    return false;
  }
  return true;
}

void ReaderLink::Close() {
  if (ready_) {
    ready_ = false;
    CloseSerialPort();
  }
}

int ReaderLink::Send(Opcode opcode, const Params& params) {
  // Clearing rx_ stops a short reply from being checked against bytes of an earlier one; the frame
  // is built even when the port is closed.
  std::memset(rx_, 0, sizeof rx_);
  const std::size_t n = BuildFrame(opcode, params, tx_);
  if (!device_.isOpen()) return kNotSent;
  // A byte that arrived late for an earlier command must not shift this reply.
  device_.flushInput();
  if (device_.write(tx_, n) != static_cast<int>(n)) return kNotSent;
  return kReplyOk;
}

int ReaderLink::Receive(const ReplyRule& rule, std::uint8_t* data) {
  if (ReadPort(rx_, kHeaderSize) < static_cast<int>(kHeaderSize)) return kNoHeader;
  const std::size_t len = static_cast<std::size_t>(rx_[5]) << 8 | rx_[6];
  // Checked before the second read, this bound keeps that read inside rx_: 7 + 57 = 64 bytes.
  if (len > kMaxReplyLength) return kIncomplete;
  // A zero length skips the second read, and CheckReply then judges the header alone.
  if (len != 0 && ReadPort(rx_ + kHeaderSize, len) < static_cast<int>(len)) return kIncomplete;
  const int r = CheckReply(rx_, rule);
  // data is written only for a passing reply that carries data, which lets callers of data-less
  // replies pass nullptr; a found M1 card copies kM1SerialBytes from byte 11.
  if (r == kReplyOk && rule.dataLength != 0) std::memcpy(data, rx_ + kDataOffset, rule.dataLength);
  return r;
}

int ReaderLink::Transact(const Command& command, const Params& params, std::uint8_t* out) {
  const int sent = Send(command.opcode, params);
  // Send's kNotSent passes through unchanged; otherwise the reply check's code is the result.
  return sent != kReplyOk ? sent : Receive(command.reply, out);
}

bool ReaderLink::SendAndReadAnswer(Opcode opcode, const Params& params) {
  if (Send(opcode, params) != kReplyOk) return false;
  // Without the whole answer there is no reader that heard us.
  return ReadPort(rx_, kAnswerBytes) == static_cast<int>(kAnswerBytes);
}

// The count goes in the second parameter byte; without ready_ nothing is sent and false is
// answered.
bool ReaderLink::Beep(std::uint8_t n) { return ready_ && SendAndReadAnswer(kBeep, {.p1 = kBeepP1, .p2 = n}); }

bool ReaderLink::Led(bool on) {
  return ready_ && SendAndReadAnswer(kLed, {.p1 = static_cast<std::uint8_t>(on ? 1 : 0), .p2 = kLedP2});
}

// The key-load and authentication frames carry the host's two bytes in the other order.
bool ReaderLink::LoadKey(std::uint8_t a, std::uint8_t b, const std::uint8_t key[kKeyBytes]) {
  if (!ready_) return false;
  // The key's kKeyBytes bytes form the frame's data; success needs a reply of class 1, code 0x11
  // and status 0x90.
  return Transact(kLoadKey, {.p1 = b, .p2 = a, .data = key, .dataLength = kKeyBytes}, nullptr) == kReplyOk;
}

bool ReaderLink::Authenticate(std::uint8_t a, std::uint8_t b) {
  // Runs whether or not ready_ is set; its data is the fixed code of kKeyBytes bytes.
  const Params params{.p1 = b, .p2 = a, .data = kAuthenticationCode, .dataLength = sizeof kAuthenticationCode};
  return Transact(kAuthenticate, params, nullptr) == kReplyOk;
}

// The find calls answer the ReplyError code rather than a flag, so a missing reply can be told
// from a bad one; out is filled only on kReplyOk.
int ReaderLink::FindM1Card(std::uint8_t out[kM1SerialBytes]) { return Transact(kFindM1Card, {}, out); }

int ReaderLink::FindClass2Card(std::uint8_t out[kCardIdBytes]) { return Transact(kFindClass2Card, {}, out); }

int ReaderLink::FindClass3Card(std::uint8_t out[kCardIdBytes]) { return Transact(kFindClass3Card, {}, out); }

bool ReaderLink::ReadBlock(std::uint8_t block, std::uint8_t out[kBlockBytes]) {
  return Transact(kReadBlock, {.p1 = block}, out) == kReplyOk;
}

bool ReaderLink::WriteBlock(std::uint8_t block, const std::uint8_t data[kBlockBytes]) {
  // The second parameter byte repeats the data length.
  const Params params{.p1 = block, .p2 = kBlockBytes, .data = data, .dataLength = kBlockBytes};
  return Transact(kWriteBlock, params, nullptr) == kReplyOk;
}

bool ReaderLink::Halt() { return Transact(kHalt, {}, nullptr) == kReplyOk; }

bool ReaderLink::Reset() { return Transact(kReset, {}, nullptr) == kReplyOk; }

template <typename Op>
int ReaderLink::HandOver(Op op) {
  // Closing first lets the outside library open the same device.
  CloseSerialPort();
  const int r = op(portNumber_);
  // No handshake follows, and a failed reopen simply leaves no port.
  OpenSerialPort(portNumber_, baud_);
  return r;
}

int ReaderLink::FindIdCard() {
  return HandOver([](int port) {
    // When the library cannot open the port it is still told to close it and -1 is answered;
    // otherwise the find's own code, 0 for a card in the field.
    if (Qor_OpenPort(port) != 0) {
      Qor_ClosePort(port);
      return -1;
    }
    unsigned char info[4] = {};
    const int r = Qor_StartFindIDCard(port, info, 0);
    Qor_ClosePort(port);
    return r;
  });
}

int ReaderLink::ReadSamId(void* out) {
  // Setting ready_ before the hand-over lets the ready_-guarded calls run afterwards even though
  // no handshake follows.
  ready_ = true;
  const int r = HandOver([out](int port) {
    Qor_OpenPort(port);
    const int got = Qor_GetSAMID(port, static_cast<unsigned char*>(out), 0);
    Qor_ClosePort(port);
    return got;
  });
  // Turns the library's convention around: 1 for success, 0 for any failure.
  return r == 0 ? 1 : 0;
}

int ReaderLink::ReadIdCardRecord(std::uint8_t* record) {
  ready_ = true;
  // The answer is Qor_ReadMsg's code alone; the find and the select run before the read and their
  // codes are not looked at.
  return HandOver([record](int port) {
    Qor_OpenPort(port);
    unsigned char info[4] = {};
    unsigned char select[8] = {};
    Qor_StartFindIDCard(port, info, 0);
    Qor_SelectIDCard(port, select, 0);
    std::memset(record, 0, kIdCardReadRecordSize);
    const int r = Qor_ReadMsg(port, 0, record);
    Qor_ClosePort(port);
    return r;
  });
}

}  // namespace trevalin
