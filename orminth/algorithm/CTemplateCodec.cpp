/*
 * Reads and writes the 512-byte layout-3 template and picks the reader for a template by its
 * leading bytes. The layout is a fixed header, a minutia count at byte 19, a big-endian length at
 * bytes 20 and 21, three 3-byte core slots from byte 22, 120 four-byte minutia slots from byte 31,
 * and a CRC-8 of the first 511 bytes in byte 511. Writing starts from an initialised blank
 * template and seals the CRC last. Malformed input raises CLogicError, which the engine turns into
 * a return code.
 */
#include "orminth/algorithm/CTemplateCodec.h"

#include <algorithm>
#include <cstring>

#include "orminth/support/CLogicError.h"

namespace ridIZA {

using imgStd::RaiseLogicError;
namespace err = imgStd::err;

namespace {

constexpr int kHeaderEnd = 19;  // bytes 7..18 are 0xFF
constexpr int kCountByte = 19;
constexpr int kLengthByte = 20;
constexpr int kSingularStart = 22;  // three 3-byte core slots
constexpr int kMinutiaStart = 31;   // 120 4-byte minutia slots
constexpr int kCrcByte = 511;

// Direction code 0..239 <-> degrees 0..359, the codes offset by 60.
int DirectionToDegrees(int d) {
  // Codes are shifted back by 60 and wrapped, then scaled by 1.5 with rounding: code 60 gives 0
  // degrees, and code 0 gives t = 180 and (32400 + 60) / 120 = 270.
  int t = d - 60;
  if (t < 0) t += 240;
  return (t * 180 + 60) / 120;
}

int DegreesToDirection(int angle) {
  // The inverse, with rounding: 270 degrees gives 32490 / 180 = 180, plus 60 is 240, which wraps
  // to 0.
  int d = (angle * 120 + 90) / 180 + 60;
  if (d >= 240) d -= 240;
  return d;
}

void SealCrc(std::uint8_t* tmpl) {
  tmpl[kCrcByte] = 0;
  tmpl[kCrcByte] = Crc8(tmpl, kCrcByte);
}

}  // namespace

namespace {

// The CRC of every byte value: one look-up per byte instead of eight shifts (every template is
// checked on each comparison).
struct Crc8Table {
  std::uint8_t next[256]{};
  // Because this is constexpr, the table is computed at compile time; each entry is its byte
  // shifted left eight times, folding in 0xD5 whenever the top bit carries out.
  constexpr Crc8Table() {
    for (int v = 0; v < 256; ++v) {
      std::uint8_t crc = static_cast<std::uint8_t>(v);
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0xD5 : crc << 1);
      next[v] = crc;
    }
  }
};

constexpr Crc8Table kCrc8Table{};

}  // namespace

std::uint8_t Crc8(const std::uint8_t* data, std::size_t length) {
  std::uint8_t crc = 0;
  // Starts from 0 and applies no final XOR; each step indexes the table with the running CRC XOR
  // the next byte.
  for (std::size_t i = 0; i < length; ++i) crc = kCrc8Table.next[crc ^ data[i]];
  return crc;
}

void InitTemplateFormat3(std::uint8_t* t) {
  std::memset(t, 0, kTemplateSize);
  t[0] = 0x43;
  t[1] = 0x01;
  t[2] = 0x00;
  t[3] = 0x07;
  t[4] = 0x03;
  t[5] = 0x63;
  t[6] = 0x00;
  std::memset(t + 7, 0xFF, kHeaderEnd - 7);
  // Empty core slots read back as x 0 and y 0, since 0xFE leaves y's ninth bit clear, and that
  // stops the reader's core loop.
  for (int i = 0; i < kMaxCores; ++i) t[kSingularStart + 3 * i + 2] = 0xFE;
  for (int i = 0; i < kFormat3MaxMinutiae; ++i) t[kMinutiaStart + 4 * i + 3] = 0xFC;
}

void WriteTemplateFormat3(const FtrRecord& r, int encodeMode, std::uint8_t* t) {
  InitTemplateFormat3(t);
  t[2] = r.templateParam;
  t[5] = r.fingerCode;
  t[6] = r.quality;
  // A record with no minutiae, or encoding mode 0, gives status 2 with count and length zero.
  if (encodeMode == 0 || r.status <= 0) {
    t[4] = 2;
    t[kCountByte] = t[kLengthByte] = t[kLengthByte + 1] = 0;
    SealCrc(t);
    return;
  }
  const int cores = std::min<int>(r.coreCount, kMaxCores);
  for (int i = 0; i < cores; ++i) {
    const FtrCore& c = r.cores[i];
    std::uint8_t* s = t + kSingularStart + 3 * i;
    s[0] = static_cast<std::uint8_t>(c.x & 0xFF);
    s[1] = static_cast<std::uint8_t>(c.y & 0xFF);
    // The ninth bit of y shares the last byte with the direction, whose lowest bit is dropped.
    s[2] = static_cast<std::uint8_t>((c.direction & 0xFE) | ((c.y >> 8) & 1));
  }
  const int n = std::min<int>(r.minutiaCount, kFormat3MaxMinutiae);
  for (int i = 0; i < n; ++i) {
    const FtrMinutia& m = r.minutiae[i];
    const int angle = DirectionToDegrees(m.direction);
    std::uint8_t* s = t + kMinutiaStart + 4 * i;
    s[0] = static_cast<std::uint8_t>(m.x & 0xFF);
    s[1] = static_cast<std::uint8_t>(m.y & 0xFF);
    s[2] = static_cast<std::uint8_t>(angle & 0xFF);
    // Byte 3 keeps 0xFC and carries y's ninth bit in bit 0 and the angle's ninth bit in bit 1: y =
    // 300 stores 44 with bit 0 set.
    s[3] = static_cast<std::uint8_t>(0xFC | ((m.y >> 8) & 1) | (((angle >> 8) & 1) << 1));
  }
  t[kCountByte] = static_cast<std::uint8_t>(n);
  t[4] = 1;
  // The length is big-endian: 120 minutiae give 489, stored as bytes 0x01 and 0xE9.
  const int length = n * 4 + 9;
  t[kLengthByte] = static_cast<std::uint8_t>(length >> 8);
  t[kLengthByte + 1] = static_cast<std::uint8_t>(length & 0xFF);
  SealCrc(t);
}

int ReadTemplateFormat3(const std::uint8_t* t, FtrRecord& r) {
  if (t[0] != 0x43) RaiseLogicError(err::kTemplateHeader);
  const std::uint8_t byte3 = t[3];
  r.status = 0;
  r.imageWidth = 256;
  r.imageHeight = 360;
  r.cropX = r.cropY = 0;
  r.xResolution = r.yResolution = 500;
  r.templateParam = 0;
  r.param3 = 0;
  r.fingerCode = t[5];
  r.descriptor1 = r.descriptor2 = kEmptyDescriptor;
  r.deltaCount = r.minutiaCount = 0;
  r.blockCols = r.blockRows = 0;
  const int q = t[6];
  // Quality 0..255 is scaled to 0..63: 100 gives 63, 1 gives 0 raised to 1, and 200 gives 126
  // clamped to 63.
  r.quality = static_cast<std::uint8_t>(q == 0 ? 0 : std::clamp(q * 63 / 100, 1, 63));

  const int n = t[kCountByte];
  // A template without minutiae is accepted with status 0 before its CRC is checked.
  if (n == 0) return 0;
  // More minutiae than the template has slots cannot be read from it.
  if (n > kFormat3MaxMinutiae) RaiseLogicError(err::kChecksum);
  if (Crc8(t, kCrcByte) != t[kCrcByte]) RaiseLogicError(err::kChecksum);

  int cores = 0;
  // Cores are read only when byte 3 holds 0x07, the value InitTemplateFormat3 writes.
  if (byte3 == 0x07) {
    for (; cores < kMaxCores; ++cores) {
      const std::uint8_t* s = t + kSingularStart + 3 * cores;
      const int x = s[0];
      const int y = s[1] | ((s[2] & 1) << 8);
      if ((x == 0 && y == 0) || y >= 360) break;
      FtrCore& c = r.cores[cores];
      c.x = static_cast<std::int16_t>(x);
      c.y = static_cast<std::int16_t>(y);
      c.direction = static_cast<std::uint8_t>(s[2] & 0xFE);
      c.quality = 32;
      c.kind = 3;
    }
  }
  r.coreCount = static_cast<std::uint8_t>(cores);

  for (int i = 0; i < n; ++i) {
    const std::uint8_t* s = t + kMinutiaStart + 4 * i;
    FtrMinutia& m = r.minutiae[i];
    m.x = s[0];
    m.y = static_cast<std::int16_t>(s[1] | ((s[3] & 1) << 8));
    m.direction = static_cast<std::uint8_t>(DegreesToDirection(s[2] | (((s[3] >> 1) & 1) << 8)));
    m.quality = 32;
    m.type = 2;
  }
  r.minutiaCount = static_cast<std::uint8_t>(n);
  r.blockCols = static_cast<std::uint8_t>(r.imageWidth / 32);
  r.blockRows = static_cast<std::uint8_t>(r.imageHeight / 32);
  r.status = 2;
  return 0;
}

int EncodeTemplate(const FtrRecord* record, int encodeMode, int templateFormat, std::uint8_t* tmpl) {
  if (!record || !tmpl) return err::kParameter;
  // Formats 4, 5 and 6 are read only; their writer reports 20 like an unknown format.
  if (templateFormat != 3) RaiseLogicError(err::kParameter);
  WriteTemplateFormat3(*record, encodeMode, tmpl);
  return 0;
}

int DecodeTemplate(const std::uint8_t* t, FtrRecord* record) {
  if (!t || !record) return err::kParameter;
  int rc;
  // The order matters: the layout-3 test accepts any 0x43 lead byte, so the layout-4 and layout-5
  // tests must come first.
  if (t[0] == 'P' && t[1] == 'S')
    rc = ReadTemplateFormat6(t, *record);
  else if (t[0] == 0x43 && t[1] == 0x03 && t[3] == 0x07)
    rc = ReadTemplateFormat4(t, *record);
  else if (t[0] == 0x43 && t[1] == 0x02 && t[3] == 0x07)
    rc = ReadTemplateFormat5(t, *record);
  else if (t[0] == 0x43)
    rc = ReadTemplateFormat3(t, *record);
  else
    RaiseLogicError(err::kParameter);
  // A reader's parameter code is raised rather than returned; any other code goes back to the
  // caller.
  if (rc == err::kParameter) RaiseLogicError(err::kParameter);
  return rc;
}

}  // namespace ridIZA
