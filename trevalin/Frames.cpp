/*
 * Builds request frames into a 64-byte buffer and checks replies received into one, both through
 * XorChecksum over the length field up to the last data byte. CheckReply runs its tests in a fixed
 * order and reports the first that fails: length bound, checksum, preamble and opcode, status,
 * then room for the data wanted.
 */
#include "trevalin/Frames.h"

#include <algorithm>
#include <cstring>

namespace trevalin {

std::uint8_t XorChecksum(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= bytes[i];
  return x;
}

std::size_t BuildFrame(Opcode opcode, const Params& params, std::uint8_t* out) {
  std::memset(out, 0, kFrameBufferSize);
  const std::size_t dataLength = std::min(params.dataLength, kMaxRequestData);
  const std::size_t len = 5 + dataLength;  // class, code, two parameters, data, checksum
  std::copy(kPreamble.begin(), kPreamble.end(), out);
  out[5] = static_cast<std::uint8_t>(len >> 8);
  out[6] = static_cast<std::uint8_t>(len & 0xFF);
  out[7] = opcode.cls;
  out[8] = opcode.code;
  out[9] = params.p1;
  out[10] = params.p2;
  if (dataLength != 0) std::memcpy(out + kDataOffset, params.data, dataLength);
  // The checksum spans len + 1 bytes from offset 5: two length bytes, class, code, two parameters
  // and the data. With 16 data bytes len is 21, the checksum lands at byte 27 and 28 bytes are
  // sent.
  out[6 + len] = XorChecksum(out + 5, len + 1);
  return len + kHeaderSize;
}

int CheckReply(const std::uint8_t* rx, const ReplyRule& rule) {
  const std::size_t len = static_cast<std::size_t>(rx[5]) << 8 | rx[6];
  // This bound keeps the checksum byte rx[6 + len] inside the 64-byte buffer: at most 6 + 57 = 63.
  if (len > kMaxReplyLength) return kIncomplete;
  if (XorChecksum(rx + 5, len + 1) != rx[6 + len]) return kBadChecksum;
  if (!std::equal(kPreamble.begin(), kPreamble.end(), rx) || rx[7] != rule.cls || rx[8] != rule.code ||
      (rule.byte9Zero && rx[9] != 0)) {
    return kBadFrame;
  }
  if (rx[10] != kStatusOk) return kBadStatus;
  // A reply too short for its status and data must not pass its checksum and zeros off as data.
  if (len < 5 + rule.dataLength) return kIncomplete;
  return kReplyOk;
}

}  // namespace trevalin
