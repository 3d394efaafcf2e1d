// The reader's frames: preamble A5 A5 A5 96 69, a big-endian length of what follows (checksum
// included), class, command, two parameter bytes (in replies: a byte and the status), data, and
// the XOR of the length field through the last data byte. The security module's handshake uses
// its own preamble AA AA AA 96 69.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trevalin {

inline constexpr std::size_t kFrameBufferSize = 64;
inline constexpr std::size_t kHeaderSize = 7;  // preamble and length
inline constexpr std::size_t kDataOffset = 11;
inline constexpr std::size_t kMaxRequestData = 16;
// Room for what follows the length field in the receive buffer.
inline constexpr std::size_t kMaxReplyLength = kFrameBufferSize - kHeaderSize;
inline constexpr std::uint8_t kStatusOk = 0x90;

inline constexpr std::array<std::uint8_t, 5> kPreamble{0xA5, 0xA5, 0xA5, 0x96, 0x69};
inline constexpr std::array<std::uint8_t, 11> kHandshakeRequest{0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00,
                                                                0x04, 0x61, 0xFF, 0x30, 0xAA};
inline constexpr std::array<std::uint8_t, 11> kHandshakeAnswer{0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00,
                                                               0x04, 0x00, 0x00, 0x90, 0x94};

// XOR of n bytes; 0 for none.
std::uint8_t XorChecksum(const std::uint8_t* bytes, std::size_t n);

// Frame bytes 7 and 8 of a request: the class and the command code.
struct Opcode {
  std::uint8_t cls;
  std::uint8_t code;
};

// What a request carries after its opcode: the two parameter bytes (frame bytes 9 and 10) and
// up to kMaxRequestData data bytes (more are cut off).
struct Params {
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  const std::uint8_t* data = nullptr;
  std::size_t dataLength = 0;
};

// Clears out (kFrameBufferSize bytes) and builds a request frame in it; answers its length.
std::size_t BuildFrame(Opcode opcode, const Params& params, std::uint8_t* out);

// What a reply must carry to pass.
struct ReplyRule {
  std::uint8_t cls;
  std::uint8_t code;
  bool byte9Zero;          // byte 9 must be 0 (finds, halt, reset)
  std::size_t dataLength;  // data bytes the caller takes from kDataOffset
};

// A command whose reply is checked: its opcode and what its reply must carry.
struct Command {
  Opcode opcode;
  ReplyRule reply;
};

// Reply checks after both reads, in order; the codes are those of the card finds.
enum ReplyError : int {
  kReplyOk = 0,
  kNotSent = -1,
  kNoHeader = -2,    // fewer than 7 bytes
  kIncomplete = -3,  // length above the room, rest not in full, or too short for its data
  kBadChecksum = -4,
  kBadFrame = -5,  // preamble, class, code or byte 9
  kBadStatus = -6,
};

// Checks a received reply of 7 + length bytes in rx (which holds kFrameBufferSize bytes).
int CheckReply(const std::uint8_t* rx, const ReplyRule& rule);

}  // namespace trevalin
