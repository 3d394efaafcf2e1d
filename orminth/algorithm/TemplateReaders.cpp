// Readers of the template formats that this library accepts but never writes: the 512-byte
// formats 4 and 5 and the variable-length format 6. Every count and length is checked against
// the 512-byte buffer and the record's arrays before use; a template that does not fit is
// unreadable (21).
#include <cstring>

#include "orminth/algorithm/CTemplateCodec.h"
#include "orminth/support/CLogicError.h"

namespace ridIZA {

using imgStd::RaiseLogicError;
namespace err = imgStd::err;

namespace {

// Formats 4 and 5 keep a CRC-8 of bytes 0 to 510 in this byte.
constexpr int kCrcByte = 511;
constexpr int kFormat4MaxMinutiae = 74;  // the 184-byte tail must end by byte 510
constexpr int kFormat4TailSize = 184;
// A format-4 tail is moved to start at 327, so its 184 bytes end at byte 510.
constexpr int kFormat4TailStart = 327;
constexpr int kFormat5MaxMinutiae = 75;
// The 512-byte grid has 11 rows of 8 two-byte cells, 176 bytes in all.
constexpr int kGridRows512 = 11;
constexpr int kGridCols512 = 8;

// Every malformed-content path ends here and raises the unreadable error; this function never
// returns.
[[noreturn]] void Unreadable() { RaiseLogicError(err::kChecksum); }

// Codes above 3 become kNoCore and codes above 2 become kNoDelta. For example, CoreCode(9) gives
// 4.
std::uint8_t CoreCode(int code) { return static_cast<std::uint8_t>(code <= 3 ? code : kNoCore); }
std::uint8_t DeltaCode(int code) { return static_cast<std::uint8_t>(code <= 2 ? code : kNoDelta); }

// A signed little-endian 16-bit value: bytes FF FF give -1, and 10 02 give 528.
int Le16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

void CheckCrc(const std::uint8_t* t) {
  if (Crc8(t, kCrcByte) != t[kCrcByte]) Unreadable();
}

// The three delta directions are spaced 80 units (120 degrees) apart and wrap at 240: code 200
// gives 200, 40 and 120.
void SetDeltaDirections(FtrDelta& d, int code) {
  d.direction[0] = static_cast<std::uint8_t>(code);
  d.direction[1] = static_cast<std::uint8_t>((code + 80) % 240);
  d.direction[2] = static_cast<std::uint8_t>((code + 160) % 240);
}

// Two bytes: the first, then v in bits 0..5 and a kind code in bits 6..7.
void ReadBlockCell(const std::uint8_t* p, FtrBlockCell& cell) {
  static constexpr std::uint8_t kKinds[4] = {0, 0x80, 2, 3};
  const std::uint8_t v = p[1] & 0x3F;
  // The kind comes from the top two bits of the second byte. For example, bytes 40 C5 give kind 3,
  // field 1 = 0x40 and v = 5 in fields 3 and 5 to 9.
  const std::uint8_t f[kBlockCellFields] = {kKinds[p[1] >> 6], p[0], 8, v, 0, v, v, v, v, v};
  std::memcpy(cell.field, f, sizeof f);
}

void ReadGrid512(const std::uint8_t* p, FtrRecord& r) {
  for (int row = 0; row < kGridRows512; ++row)
    for (int col = 0; col < kGridCols512; ++col, p += 2) ReadBlockCell(p, r.blockCells[row][col]);
}

// Header shared by formats 4 and 5.
void ReadHeader512(const std::uint8_t* t, FtrRecord& r) {
  r.status = 0;
  r.imageWidth = 256;
  r.imageHeight = 360;
  r.cropX = r.cropY = 0;
  r.xResolution = r.yResolution = 500;
  r.templateParam = t[2];
  r.param3 = 0;
  r.fingerCode = t[5];
  r.descriptor1 = r.descriptor2 = kEmptyDescriptor;
  r.quality = t[6];
  r.coreCount = r.deltaCount = r.minutiaCount = 0;
  r.blockCols = r.blockRows = 0;
}

// Format-5 minutia flags: bits 0..3 quality / 4, bit 4 type, bits 5..7 copied.
void ReadFlags5(std::uint8_t flags, FtrMinutia& m) {
  // Flags 0x35 give quality 5 x 4 = 20 and type 3 | 0x20 = 0x23.
  m.quality = static_cast<std::uint8_t>((flags & 0x0F) * 4);
  m.type = static_cast<std::uint8_t>(((flags & 0x10) ? 3 : 2) | (flags & 0xE0));
}

// Format-4 singular point: x, y low bits, half the angle in bits 1..7 with bit 8 of y in bit 0.
int HalfAngleDirection(std::uint8_t b) {
  // Half the angle is scaled by 4 / 3 and shifted by 60. For example, b >> 1 = 45 gives 60 + 60 =
  // 120, and 150 gives 200 + 60 = 260, which wraps to 20.
  int d = ((b >> 1) * 240) / 180 + 60;
  if (d >= 240) d -= 240;
  return d;
}

// Bounded reader over the 512-byte buffer.
class Cursor {
 public:
  Cursor(const std::uint8_t* t, int pos) : m_t(t), m_pos(pos) {}
  // Hands out the next n bytes and advances. A negative n, or a request past byte 511, raises
  // unreadable before any byte is read.
  const std::uint8_t* Take(int n) {
    if (n < 0 || m_pos + n > kTemplateSize) Unreadable();
    const std::uint8_t* p = m_t + m_pos;
    m_pos += n;
    return p;
  }

 private:
  const std::uint8_t* m_t;
  int m_pos;
};

}  // namespace

// Magic 0x43 with version byte at most 2. A template with no minutiae returns only the header
// fields, status 0, and skips the CRC check.
int ReadTemplateFormat5(const std::uint8_t* t, FtrRecord& r) {
  if (t[0] != 0x43 || t[1] > 2) RaiseLogicError(err::kTemplateHeader);
  ReadHeader512(t, r);
  const int n = t[7];
  if (n == 0) return 0;
  CheckCrc(t);
  const int low = t[32];
  const int high = t[33];
  // The minutiae are stored in two groups whose sizes are bytes 32 and 33; together they must fit
  // 75 four-byte slots ending at byte 333, before the grid at 334.
  if (n > kMaxMinutiae || low + high > kFormat5MaxMinutiae) Unreadable();

  int cores = 0;
  // Up to two six-byte core slots at 8 and 14 and delta slots at 20 and 26; reading stops at the
  // first slot whose code byte is the empty code.
  while (cores < 2 && t[8 + 6 * cores + 5] != kNoCore) {
    const std::uint8_t* s = t + 8 + 6 * cores;
    FtrCore& c = r.cores[cores++];
    c.x = s[0];
    c.y = static_cast<std::int16_t>(s[1] | (s[2] << 8));
    c.direction = s[3];
    c.quality = s[4];
    c.kind = c.state = CoreCode(s[5]);
  }
  r.coreCount = static_cast<std::uint8_t>(cores);
  int deltas = 0;
  while (deltas < 2 && t[20 + 6 * deltas + 5] != kNoDelta) {
    const std::uint8_t* s = t + 20 + 6 * deltas;
    FtrDelta& d = r.deltas[deltas++];
    d.x = s[0];
    d.y = static_cast<std::int16_t>(s[1] | (s[2] << 8));
    SetDeltaDirections(d, s[3]);
    d.quality = s[4];
    d.kind = d.state = DeltaCode(s[5]);
  }
  r.deltaCount = static_cast<std::uint8_t>(deltas);

  for (int i = 0; i < low + high; ++i) {
    const std::uint8_t* s = t + 34 + 4 * i;
    FtrMinutia& m = r.minutiae[i];
    m.x = s[0];
    // Entries of the second group keep only the low byte of y and get 256 added back.
    m.y = static_cast<std::int16_t>(s[1] + (i >= low ? 256 : 0));
    m.direction = s[2];
    ReadFlags5(s[3], m);
  }
  ReadGrid512(t + 334, r);
  r.minutiaCount = static_cast<std::uint8_t>(n);
  r.blockCols = kGridCols512;
  r.blockRows = kGridRows512;
  r.status = 3;
  return 0;
}

int ReadTemplateFormat4(const std::uint8_t* t, FtrRecord& r) {
  // Magic 0x43, version byte at most 3 and byte 3 equal to 7; the minutia count is byte 19.
  if (t[0] != 0x43 || t[1] > 3 || t[3] != 0x07) RaiseLogicError(err::kTemplateHeader);
  ReadHeader512(t, r);
  const int n = t[19];
  if (n == 0) return 0;
  CheckCrc(t);
  if (n > kFormat4MaxMinutiae) Unreadable();

  // Work on a copy whose tail block (singular deltas and grid) sits where a full template has it.
  std::uint8_t w[kTemplateSize];
  std::memcpy(w, t, kTemplateSize);
  // The tail follows the minutiae directly. For example, with n = 10 it starts at 71, its 184
  // bytes move to 327 to 510, and bytes 71 to 326 are zeroed.
  const int tail = 31 + 4 * n;
  std::uint8_t moved[kFormat4TailSize];
  std::memcpy(moved, t + tail, kFormat4TailSize);
  std::memset(w + tail, 0, static_cast<std::size_t>(kFormat4TailStart - tail));
  std::memcpy(w + kFormat4TailStart, moved, kFormat4TailSize);

  int cores = 0;
  // Core codes are the high nibbles of bytes 28 and 29, and their low nibbles hold quality / 4.
  while (cores < 2 && (w[28 + cores] >> 4) != kNoCore) {
    const std::uint8_t* s = w + 22 + 3 * cores;
    const std::uint8_t code = w[28 + cores];
    FtrCore& c = r.cores[cores++];
    c.x = s[0];
    c.y = static_cast<std::int16_t>(s[1] | ((s[2] & 1) << 8));
    c.direction = static_cast<std::uint8_t>(HalfAngleDirection(s[2]));
    c.quality = static_cast<std::uint8_t>((code & 0x0F) * 4);
    c.kind = c.state = CoreCode(code >> 4);
  }
  r.coreCount = static_cast<std::uint8_t>(cores);
  int deltas = 0;
  while (deltas < 2 && (w[333 + deltas] >> 4) != kNoDelta) {
    const std::uint8_t* s = w + 327 + 3 * deltas;
    const std::uint8_t code = w[333 + deltas];
    FtrDelta& d = r.deltas[deltas++];
    d.x = s[0];
    d.y = static_cast<std::int16_t>(s[1] | ((s[2] & 1) << 8));
    SetDeltaDirections(d, HalfAngleDirection(s[2]));
    d.quality = static_cast<std::uint8_t>((code & 0x0F) * 4);
    d.kind = d.state = CoreCode(code >> 4);
  }
  r.deltaCount = static_cast<std::uint8_t>(deltas);

  for (int i = 0; i < n; ++i) {
    const std::uint8_t* s = w + 31 + 4 * i;
    FtrMinutia& m = r.minutiae[i];
    m.x = s[0];
    m.y = static_cast<std::int16_t>(s[1] | ((s[3] & 1) << 8));
    // The nine-bit angle is byte 2 plus bit 1 of byte 3. Angle 90 gives 60 + 60 = 120, and 300
    // gives 260, which wraps to 20.
    int d = ((s[2] | (((s[3] >> 1) & 1) << 8)) * 120) / 180 + 60;
    if (d >= 240) d -= 240;
    m.direction = static_cast<std::uint8_t>(d);
    m.quality = static_cast<std::uint8_t>(((s[3] >> 2) & 0x0F) * 4);
    m.type = static_cast<std::uint8_t>(((s[3] & 0x40) ? 3 : 2) | ((s[3] & 0x80) ? 0x20 : 0));
  }
  ReadGrid512(w + 335, r);
  r.minutiaCount = static_cast<std::uint8_t>(n);
  r.blockCols = kGridCols512;
  r.blockRows = kGridRows512;
  r.status = 3;
  return 0;
}

// Magic "PS" with version 3 only (above 3 is a header error, below 3 an old version) and level 0
// to 4; after a full read, status equals the level.
int ReadTemplateFormat6(const std::uint8_t* t, FtrRecord& r) {
  if (t[0] != 'P' || t[1] != 'S' || t[2] > 3 || t[3] > 4) RaiseLogicError(err::kTemplateHeader);
  if (t[2] < 3) RaiseLogicError(err::kOldTemplateVersion);
  const int level = t[3];
  r.status = 0;
  r.imageWidth = static_cast<std::int16_t>(Le16(t + 8));
  r.imageHeight = static_cast<std::int16_t>(Le16(t + 10));
  r.cropX = static_cast<std::int16_t>(Le16(t + 12));
  r.cropY = static_cast<std::int16_t>(Le16(t + 14));
  r.xResolution = static_cast<std::int16_t>(Le16(t + 16));
  r.yResolution = static_cast<std::int16_t>(Le16(t + 18));
  r.templateParam = t[20];
  r.param3 = t[21];
  r.fingerCode = t[22];
  r.descriptor1 = t[24] <= 6 ? t[24] : kEmptyDescriptor;
  r.descriptor2 = t[25] <= 6 ? t[25] : kEmptyDescriptor;
  r.coreCount = r.deltaCount = r.minutiaCount = 0;
  r.blockCols = r.blockRows = 0;
  const int c = t[26];
  const int e = t[27];
  const int n = t[28];
  // Level 0, or no minutiae, returns the header fields alone with status 0 and skips the checksum.
  if (level == 0 || n == 0) return 0;

  const std::int32_t length =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(t[4]) | (static_cast<std::uint32_t>(t[5]) << 8) |
                                (static_cast<std::uint32_t>(t[6]) << 16) | (static_cast<std::uint32_t>(t[7]) << 24));
  // Bytes 0 to length - 1 must sum to 0 modulo 256; a length of 0 or below skips the check.
  if (length > kTemplateSize) Unreadable();
  if (length > 0) {
    unsigned sum = 0;
    for (int i = 0; i < length; ++i) sum += t[i];
    if ((sum & 0xFF) != 0) Unreadable();
  }
  // The counts are checked against the record's arrays before anything indexes them.
  if (c > kMaxCores || e > kMaxDeltas || n > kMaxMinutiae) Unreadable();

  r.coreCount = static_cast<std::uint8_t>(c);
  r.deltaCount = static_cast<std::uint8_t>(e);
  r.quality = t[23];
  std::memset(r.qualityAux, t[23], sizeof r.qualityAux);

  Cursor in(t, 32);
  for (int i = 0; i < c; ++i) {
    const std::uint8_t* s = in.Take(8);
    FtrCore& core = r.cores[i];
    core.x = static_cast<std::int16_t>(Le16(s));
    core.y = static_cast<std::int16_t>(Le16(s + 2));
    core.direction = s[4];
    core.quality = s[5];
    core.kind = CoreCode(s[6]);
    core.state = CoreCode(s[7]);
  }
  for (int i = 0; i < e; ++i) {
    const std::uint8_t* s = in.Take(10);
    FtrDelta& d = r.deltas[i];
    d.x = static_cast<std::int16_t>(Le16(s));
    d.y = static_cast<std::int16_t>(Le16(s + 2));
    d.direction[0] = s[4];
    d.direction[1] = s[5];
    d.direction[2] = s[6];
    d.quality = s[7];
    d.kind = DeltaCode(s[8]);
    d.state = DeltaCode(s[9]);
  }

  // Levels 1 and 2 take the block grid from the image size; it must fit the record.
  auto gridFromImage = [&r] {
    // C++ division truncates toward zero: a width of 1,024 gives 32 columns, 1,056 gives 33 and is
    // refused, and a negative width below -31 gives a negative count.
    const int cols = r.imageWidth / 32;
    const int rows = r.imageHeight / 32;
    if (cols < 0 || cols > kBlockGrid || rows < 0 || rows > kBlockGrid) Unreadable();
    r.blockCols = static_cast<std::uint8_t>(cols);
    r.blockRows = static_cast<std::uint8_t>(rows);
  };
  if (level == 1) {
    gridFromImage();
    r.status = 1;
    return 0;
  }

  // Minutiae in tiles of 256 x 256 pixels: one count per tile, then the tiles' minutiae.
  const int height = r.imageHeight < 1024 ? r.imageHeight : 1024;
  const int width = r.imageWidth < 1024 ? r.imageWidth : 1024;
  const int tileRows = height > 0 ? (height + 255) / 256 : 0;
  const int tileCols = width > 0 ? (width + 255) / 256 : 0;
  const std::uint8_t* counts = in.Take(tileRows * tileCols);
  int total = 0;
  for (int i = 0; i < tileRows * tileCols; ++i) total += counts[i];
  // The per-tile counts must add up to the header's minutia count, so the index below stays under
  // n.
  if (total != n) Unreadable();
  int index = 0;
  for (int tile = 0; tile < tileRows * tileCols; ++tile) {
    // Tiles run row-major: with 2 columns, tile 3 has base (256, 256).
    const int baseX = (tile % tileCols) * 256;
    const int baseY = (tile / tileCols) * 256;
    for (int k = 0; k < counts[tile]; ++k, ++index) {
      const std::uint8_t* s = in.Take(4);
      FtrMinutia& m = r.minutiae[index];
      m.x = static_cast<std::int16_t>(baseX + s[0]);
      m.y = static_cast<std::int16_t>(baseY + s[1]);
      m.direction = s[2];
      ReadFlags5(s[3], m);
    }
  }
  r.minutiaCount = static_cast<std::uint8_t>(n);
  if (level == 2) {
    gridFromImage();
    r.status = 2;
    return 0;
  }

  // Level 3 and above carry their own grid size in bytes 29 and 30 instead of deriving it from the
  // image.
  const int cols = t[29];
  const int rows = t[30];
  if (cols > kBlockGrid || rows > kBlockGrid) Unreadable();
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < cols; ++col) ReadBlockCell(in.Take(2), r.blockCells[row][col]);
  r.blockCols = static_cast<std::uint8_t>(cols);
  r.blockRows = static_cast<std::uint8_t>(rows);
  if (level == 3) {
    r.status = 3;
    return 0;
  }

  // Neighbourhoods: a count per minutia, the indexes, then the ridge counts in nibbles.
  for (int i = 0; i < n; ++i) {
    // Only the first 16 entries of each neighbourhood are reset here; the other entries keep
    // whatever the record held.
    std::memset(r.neighbourhoods[i].index, kNoNeighbour, 16);
    std::memset(r.neighbourhoods[i].ridgeCount, kNoRidgeCount, 16);
  }
  const std::uint8_t* perMinutia = in.Take(n);
  int links = 0;
  for (int i = 0; i < n; ++i) {
    // No minutia may list more than 32 neighbours, the size of its arrays.
    if (perMinutia[i] > kNeighbours) Unreadable();
    links += perMinutia[i];
  }
  const std::uint8_t* indexes = in.Take(links);
  // Ridge counts are packed two to a byte, so 5 links take 3 bytes.
  const std::uint8_t* ridges = in.Take((links + 1) / 2);
  int k = 0;
  for (int i = 0; i < n; ++i) {
    FtrNeighbourhood& nb = r.neighbourhoods[i];
    for (int j = 0; j < perMinutia[i]; ++j, ++k) {
      if (indexes[k] >= n) Unreadable();
      nb.index[j] = indexes[k];
      // An even link k takes the low nibble of byte k / 2 and an odd link the high nibble: link 3
      // reads the high nibble of byte 1.
      nb.ridgeCount[j] = static_cast<std::uint8_t>((k & 1) ? ridges[k / 2] >> 4 : ridges[k / 2] & 0x0F);
    }
  }
  r.status = 4;
  return 0;
}

}  // namespace ridIZA
