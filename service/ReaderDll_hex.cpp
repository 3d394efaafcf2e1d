// Hexadecimal texts of bytes and the security module's identifier text.
#include <cinttypes>
#include <cstdio>

#include "service/ReaderDll.h"
#include "service/parse.h"

namespace qor {

// Hex is lowercase, high nibble first; {0x0A, 0xFF} gives "0aff", and an empty span gives "".
std::string ByteToHex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> HexToBye(std::string_view hex) {
  // An odd trailing character is dropped, since "abc" yields one byte.
  std::vector<std::uint8_t> out(hex.size() / 2, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char a = hex[2 * i], b = hex[2 * i + 1];
    int value = 0;
    if (a == '+' || a == '-') {
      // A sign and one digit.
      const int d = hexDigit(b);
      // An invalid pair is skipped rather than failing, which leaves a 0 byte in its place.
      if (d < 0) continue;
      // "-5" gives -5, and masking turns it into 0xFB.
      value = a == '-' ? -d : d;
    } else {
      const int hi = hexDigit(a), lo = hexDigit(b);
      if (hi < 0 || lo < 0) continue;
      value = hi * 16 + lo;
    }
    out[i] = static_cast<std::uint8_t>(value & 0xFF);
  }
  return out;
}

// `b` must point to at least 16 bytes, because bytes 0 to 15 are read.
std::string SamIdText(const std::uint8_t* b) {
  auto le32 = [&](int at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
  };
  // The second number is b3 in decimal followed by b2 in decimal.
  const std::string second = std::to_string(b[3]) + std::to_string(b[2]);
  char buf[96];
  // b[1] and b[0] print with a minimum width of 1. The second number is padded to at least two
  // digits: b[3]=0 and b[2]=7 give "07", stol makes it 7, and the output is "07". le32(4) is
  // space-padded to width 8, and the last two numbers are zero-padded to 10 digits.
  std::snprintf(buf, sizeof buf, "%1d%1d.%02ld-%8" PRIu32 "-%010" PRIu32 "-%010" PRIu32, b[1], b[0], std::stol(second),
                le32(4), le32(8), le32(12));
  return buf;
}

}  // namespace qor
