// The scanner module's framed packets and the commands that the library sends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velatrix/Transport.h"

namespace qor::velatrix {

inline constexpr std::uint32_t kModuleAddress = 0xFFFFFFFF;
inline constexpr std::size_t kUnframedBytes = 350;
inline constexpr std::size_t kNotepadPage = 32;

// The notepad pages: page 1 starts with the DeviceMarker, page 0 with the description's device code.
inline constexpr int kMarkerPage = 1;
inline constexpr int kDeviceCodePage = 0;

// How many bytes a read of the module's answer asks for.
inline constexpr std::uint32_t kReplyReadBytes = 512;

// Frames an unframed packet (n = 256 x byte 1 + byte 2 + 3, its bytes plus room for the checksum)
// into out: header, address, identifier, length, payload, checksum; out length n + 6.
// 0 when n is above 346, a buffer is missing or either buffer is too small; otherwise 1.
int EncodePacket(std::uint32_t address, const std::uint8_t* unframed, std::size_t unframedSize, std::size_t n,
                 std::uint8_t* out, std::size_t outCapacity, std::size_t* outLength);

// Takes the answer packet at the start of the count bytes received apart: copies identifier,
// length field and payload (L + 1 bytes) to destination. 0 when a buffer is missing, the bytes
// do not start with a whole packet or it does not fit destination; otherwise 1. The checksum is
// not verified.
int DecodeReply(const std::uint8_t* received, std::size_t count, std::uint8_t* destination, std::size_t capacity,
                std::size_t* outLength);

// Reads notepad page (0 or 1) into 32 bytes of destination, which is written only on success.
// -1 missing destination or record, or the send failed; -2 no answer, or one that cannot be
// decoded or is too short; -3 not an acknowledgement; otherwise the confirmation code.
int ReadNotepad(DeviceRecord* record, std::uint32_t address, int page, std::uint8_t* destination);

// Sends the capture command and reads the image; -1 missing destination or failed send,
// 0 success, 1 failed transfer.
int CaptureImage(DeviceRecord* record, std::uint32_t address, std::uint8_t* destination, std::uint32_t* outLength);

// One image transfer under ImageLock: 0 success, 3 failure; 1 without a record.
int ReadImageLocked(DeviceRecord* record, std::uint8_t* destination);

// Sends the indicator command; no answer is read.
int SetIndicator(DeviceRecord* record, std::uint32_t address, int a, int b, int c);

// The three indicator parameters, and those the library sends itself.
struct Indicator {
  int a;
  int b;
  int c;
};
inline constexpr Indicator kIndicatorChannelOpened{0, 1, 5};
// A closing channel gets these two, in this order.
inline constexpr Indicator kIndicatorClosing{0, 0, 0};
inline constexpr Indicator kIndicatorClosed{1, 0, 0};

inline int SetIndicator(DeviceRecord* record, std::uint32_t address, const Indicator& indicator) {
  return SetIndicator(record, address, indicator.a, indicator.b, indicator.c);
}

}  // namespace qor::velatrix
