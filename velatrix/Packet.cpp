/*
 * Builds command packets (identifier, big-endian length, payload), frames them as EF 01, a
 * four-byte address, the body and a 16-bit sum, and unpacks framed replies. It also runs the
 * notepad read, image capture and indicator commands through ScsiSendPacket, ScsiReceiveReply and
 * ScsiReadImage. Negative results mark transport or format failures, and non-zero confirmation
 * codes from the device are passed up as they are.
 */
#include "velatrix/Packet.h"

#include <array>
#include <cstring>
#include <mutex>

#include "velatrix/Image.h"
#include "velatrix/State.h"

namespace qor::velatrix {
namespace {

// A framed packet is n + 6 bytes long: 2 header bytes, 4 address bytes, the n - 2 body bytes and 2
// sum bytes. At n = 346 that is 352.
constexpr std::size_t kMaxUnframed = 346;  // n: the largest that frames into 350 bytes + 2

// An unframed command: identifier 0x01, length = payload + 2, payload.
template <std::size_t N>
std::array<std::uint8_t, kUnframedBytes> commandPacket(const std::uint8_t (&payload)[N]) {
  // Example: payload {0x19, page} has N = 2, so the length field is 4 and the packet holds
  // identifier, 00 04, 19 and the page.
  static_assert(N + 5 <= kUnframedBytes);
  std::array<std::uint8_t, kUnframedBytes> p{};
  p[0] = 0x01;
  p[1] = static_cast<std::uint8_t>((N + 2) >> 8);
  p[2] = static_cast<std::uint8_t>(N + 2);
  std::memcpy(p.data() + 3, payload, N);
  return p;
}

}  // namespace

int EncodePacket(std::uint32_t address, const std::uint8_t* unframed, std::size_t unframedSize, std::size_t n,
                 std::uint8_t* out, std::size_t outCapacity, std::size_t* outLength) {
  // n must be at least 3 so that the body holds at least one byte.
  if (!unframed || !out || !outLength || n > kMaxUnframed || n < 3) return 0;
  const std::size_t body = n - 2;  // identifier, length field and payload
  if (body > unframedSize || n + 6 > outCapacity) return 0;
  out[0] = 0xEF;
  out[1] = 0x01;
  out[2] = static_cast<std::uint8_t>(address >> 24);
  out[3] = static_cast<std::uint8_t>(address >> 16);
  out[4] = static_cast<std::uint8_t>(address >> 8);
  out[5] = static_cast<std::uint8_t>(address);
  // The sum covers only the body, not the address, and only its low 16 bits are written. Body 01
  // 00 04 19 01 sums to 0x1F and gives 00 1F.
  unsigned sum = 0;
  for (std::size_t i = 0; i < body; ++i) {
    out[6 + i] = unframed[i];
    sum += unframed[i];
  }
  out[6 + body] = static_cast<std::uint8_t>(sum >> 8);
  out[7 + body] = static_cast<std::uint8_t>(sum);
  *outLength = n + 6;
  return 1;
}

int DecodeReply(const std::uint8_t* received, std::size_t count, std::uint8_t* destination, std::size_t capacity,
                std::size_t* outLength) {
  if (!received || !destination || !outLength) return 0;
  if (count < 9 || received[0] != 0xEF || received[1] != 0x01) return 0;
  // The copy starts at the identifier and takes len + 1 bytes: the identifier, both length bytes
  // and len - 2 more bytes, which leaves out the last two bytes that len counts.
  const std::size_t len = 256u * received[7] + received[8];
  // The whole packet must lie inside the bytes read and its copy inside the destination.
  if (len + 9 > count || len + 1 > capacity) return 0;
  std::memcpy(destination, received + 6, len + 1);
  *outLength = len + 1;
  return 1;
}

int ReadNotepad(DeviceRecord* record, std::uint32_t address, int page, std::uint8_t* destination) {
  if (!destination || !record) return -1;
  const std::uint8_t payload[] = {0x19, static_cast<std::uint8_t>(page)};
  const auto cmd = commandPacket(payload);
  if (!ScsiSendPacket(record, address, cmd.data(), cmd.size(), kCommandTimeout)) return -1;
  std::array<std::uint8_t, kUnframedBytes> answer{};
  if (!ScsiReceiveReply(record, answer.data(), answer.size(), kReplyReadBytes, kReplyTimeout)) return -2;
  // Any identifier other than 0x07 answers -3.
  if (answer[0] != 0x07) return -3;
  const std::size_t len = 256u * answer[1] + answer[2];
  // The length counts itself, so len - 2 bytes follow it; below 3 there is no confirmation byte.
  if (len < 3) return -2;  // no confirmation code
  const int code = answer[3];
  // A non-zero confirmation code is returned as is, which keeps it apart from the negative
  // transport errors.
  if (code != 0) return code;
  // An acknowledgement must carry the whole page.
  if (len - 2 < 1 + kNotepadPage) return -2;
  std::memcpy(destination, answer.data() + 4, kNotepadPage);
  return 0;
}

int CaptureImage(DeviceRecord* record, std::uint32_t address, std::uint8_t* destination, std::uint32_t* outLength) {
  if (!destination) return -1;
  const std::uint8_t payload[] = {0x01};
  const auto cmd = commandPacket(payload);
  if (!ScsiSendPacket(record, address, cmd.data(), cmd.size(), kCommandTimeout)) return -1;
  // The length is set before the image read, so it is kImageBytes even when ScsiReadImage fails.
  if (outLength) *outLength = kImageBytes;
  return ScsiReadImage(record, destination, kImageBytes);
}

int ReadImageLocked(DeviceRecord* record, std::uint8_t* destination) {
  // ImageLock serialises captures. A null record answers 1 and a failed capture answers 3, turning
  // the capture's result codes into these values.
  std::lock_guard lock(ImageLock);
  if (!record) return 1;
  std::uint32_t length = 0;
  return CaptureImage(record, kModuleAddress, destination, &length) == 0 ? 0 : 3;
}

int SetIndicator(DeviceRecord* record, std::uint32_t address, int a, int b, int c) {
  const std::uint8_t payload[] = {0x32, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                  static_cast<std::uint8_t>(c)};
  const auto cmd = commandPacket(payload);
  // Only the send result is answered; no reply is read for this command.
  return ScsiSendPacket(record, address, cmd.data(), cmd.size(), kCommandTimeout);
}

}  // namespace qor::velatrix
